// GoogleTest main for tests that need a Qt application object: signals, timers and sockets
// work in the test bodies, which run on the application's thread.
#include <gtest/gtest.h>

#ifdef KOVIX_TEST_GUI_MAIN
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
#ifdef KOVIX_TEST_GUI_MAIN
    // Test discovery runs the program without the tests' environment: no display there either.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    TestApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
