/*
 * Calls QtHelper::initMain ahead of the QApplication and then checks the environment variable,
 * application attributes, scaling policy and logging filter it leaves behind.
 */
#include "core_helper/qthelper.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QTest>

// initMain must run before the application object exists, so this test has
// its own main function and checks what the call left behind.
class tst_InitMain : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void forcedDpiAndSilencedWarnings();
};

Q_LOGGING_CATEGORY(probeCategory, "bmstool.probe")

void tst_InitMain::forcedDpiAndSilencedWarnings()
{
    QCOMPARE(qgetenv("QT_FONT_DPI"), QByteArray("96"));
    QVERIFY(QCoreApplication::testAttribute(Qt::AA_Use96Dpi));
    QVERIFY(QCoreApplication::testAttribute(Qt::AA_ShareOpenGLContexts));
    QVERIFY(QtHelper::useRatio);
    QVERIFY(!QGuiApplication::desktopSettingsAware());
    QCOMPARE(QGuiApplication::highDpiScaleFactorRoundingPolicy(),
             Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);

    // A category of its own shows that the silencing reaches beyond the default category, while
    // debug output stays on.
    QVERIFY(!probeCategory().isWarningEnabled());
    QVERIFY(!probeCategory().isCriticalEnabled());
    QVERIFY(probeCategory().isDebugEnabled());
    QVERIFY(!QLoggingCategory::defaultCategory()->isWarningEnabled());
}

int main(int argc, char **argv)
{
    // The variable and the flag start from the opposite state, so the values 96 and true found by
    // the test can only come from the initMain call.
    qunsetenv("QT_FONT_DPI");
    QtHelper::useRatio = false;
    QtHelper::initMain(false, true, false);

    QApplication app(argc, argv);
    tst_InitMain test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_initmain.moc"
