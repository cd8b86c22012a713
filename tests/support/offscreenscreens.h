#pragma once

// Runs a Qt Test object on offscreen screens of a chosen layout. The
// offscreen platform reads its screens from a JSON file named on the
// platform string, so the file has to exist before the application starts.

#include <QApplication>
#include <QByteArray>
#include <QFile>
#include <QTemporaryFile>
#include <QTest>

template<typename TestObject>
int runOnOffscreenScreens(int argc, char **argv, const QByteArray &layout)
{
    QTemporaryFile config;
    if (!config.open() || config.write(layout) != layout.size() || !config.flush())
        qFatal("cannot write the screen configuration");
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(config.fileName()));

    QApplication app(argc, argv);
    TestObject test;
    return QTest::qExec(&test, argc, argv);
}
