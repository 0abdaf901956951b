// Reading a catalogue of 200 models, as the daemon does once at start-up.
#include "DevicesXMLParser.h"

#include <QFile>
#include <QTemporaryDir>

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

void BM_LoadCatalogue200(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("devices.xml"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        state.SkipWithError("cannot write the catalogue");
        return;
    }
    file.write(catalogue(200));
    file.close();
    for (auto _ : state) {
        Kovix::DevicesXMLParser parser(path);
        benchmark::DoNotOptimize(parser.load());
    }
}
BENCHMARK(BM_LoadCatalogue200)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
