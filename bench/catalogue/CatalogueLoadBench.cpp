// Reading a catalogue of 200 models, as the daemon does once at start-up; beside it its
// baseline in the same run: the same file read and tokenised by the XML stream reader alone.
#include "DevicesXMLParser.h"

#include <QFile>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <benchmark/benchmark.h>

namespace {

QByteArray catalogue(int models)
{
    QByteArray xml = "<?xml version=\"1.0\"?>\n<devices version=\"1.0\">\n";
    for (int i = 0; i < models; ++i) {
        xml += "<device><devVendor>Kovix</devVendor><idUSB>0x" + QByteArray::number(0x2000 + i, 16) +
               "</idUSB><marketingName>Model " + QByteArray::number(i) +
               "</marketingName><isSupportingKovixCommands/><chips><chip><vendor>Asmedia</vendor>"
               "<name>1153</name><connection>USB</connection><firmwares><firmware><version>1.0</version>"
               "<binaryPath>fw.bin</binaryPath></firmware></firmwares></chip></chips></device>\n";
    }
    return xml + "</devices>\n";
}

// The catalogue of 200 models in the folder; empty, with the benchmark skipped, when it cannot
// be written.
QString writeCatalogue(benchmark::State& state, const QTemporaryDir& dir)
{
    const QString path = dir.filePath(QStringLiteral("devices.xml"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        state.SkipWithError("cannot write the catalogue");
        return QString();
    }
    file.write(catalogue(200));
    return path;
}

void BM_LoadCatalogue200(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = writeCatalogue(state, dir);
    if (path.isEmpty())
        return;
    for (auto _ : state) {
        Kovix::DevicesXMLParser parser(path);
        benchmark::DoNotOptimize(parser.load());
    }
}
BENCHMARK(BM_LoadCatalogue200)->Unit(benchmark::kMicrosecond);

// Baseline: the file opened and every token read, no record built.
void BM_TokeniseCatalogue200(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = writeCatalogue(state, dir);
    if (path.isEmpty())
        return;
    for (auto _ : state) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            state.SkipWithError("cannot read the catalogue");
            return;
        }
        QXmlStreamReader reader(&file);
        int tokens = 0;
        while (!reader.atEnd()) {
            reader.readNext();
            ++tokens;
        }
        benchmark::DoNotOptimize(tokens);
    }
}
BENCHMARK(BM_TokeniseCatalogue200)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
