#include "core_helper/appinit.h"
#include "core_helper/qthelper.h"
#include "form/frmmain.h"

#include <QApplication>

// Qt's entry-point library turns a Windows GUI process's command line into
// argc/argv and calls qMain where the toolchain needs it, main elsewhere.
int qMain(int argc, char **argv)
{
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    QtHelper::initMain(false, false, true);
    // Nothing in this window draws with OpenGL. A shared context would be
    // created with the application and pull in the whole GL stack (with Mesa
    // on Linux more than twice the program's own memory) for nothing.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, false);

    QApplication a(argc, argv);
    AppInit::Instance()->start();

    QtHelper::setFont(12);
    QtHelper::setCode(true);
    QtHelper::setStyle(QStringLiteral(":/qss/blacksoft.css"));

    frmMain w;
    w.resize(800, 600);
    QtHelper::setFormInCenter(&w);
    w.show();

    return a.exec();
}

#ifndef QT_NEEDS_QMAIN
int main(int argc, char **argv)
{
    return qMain(argc, argv);
}
#endif
