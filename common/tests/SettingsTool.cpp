// A second process on the settings store: "set KEY int|bool|string VALUE", "set-agent KEY
// int|bool|string VALUE" or "get KEY" (prints the value as text). KOVIX_ROOT places the files,
// as in the test that runs it.
#include "AppSetting.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 5 && (args[1] == QLatin1String("set") || args[1] == QLatin1String("set-agent"))) {
        QVariant value = args[4];
        if (args[3] == QLatin1String("int"))
            value = args[4].toInt();
        else if (args[3] == QLatin1String("bool"))
            value = args[4] == QLatin1String("true");
        if (args[1] == QLatin1String("set"))
            AppSetting::instance()->setValue(args[2], value);
        else
            AppSetting::instance()->setValueAgent(args[2], value);
        return 0;
    }
    if (args.size() == 3 && args[1] == QLatin1String("get")) {
        QTextStream(stdout) << AppSetting::instance()->value(args[2]).toString() << Qt::endl;
        return 0;
    }
    return 2;
}
