/*
 * Works out the program's name and folder, reads and checks ini files and creates directories.
 * appName() and appPath() cache their answer and need the application object, while
 * getCurrentInfo() works from argv alone, so the argv form of getIniValue() can run before that
 * object exists. checkPath() builds on appPath().
 */
#include "qthelper.h"

QString QtHelper::appName()
{
    static QString name;
    // An empty result does not count as cached: a call made too early is retried next time.
    if (name.isEmpty()) {
        name = QCoreApplication::applicationFilePath();
        name = name.split(QLatin1Char('/')).last();
        name = name.split(QLatin1Char('.')).first();
        // Mobile builds carry the ABI in the executable name.
        name.remove(QStringLiteral("_armeabi-v7a"));
        // For example, "/opt/libdemo_arm64-v8a.so" ends up as "libdemo".
        name.remove(QStringLiteral("_arm64-v8a"));
    }
    return name;
}

QString QtHelper::appPath()
{
    static QString path;
    if (path.isEmpty()) {
        path = QCoreApplication::applicationDirPath();
    }
    return path;
}

void QtHelper::getCurrentInfo(char **argv, QString &path, QString &name)
{
    const QFileInfo info(QString::fromLocal8Bit(argv[0]));
    path = info.path();
    name = info.baseName();
}

QString QtHelper::getIniValue(const QString &fileName, const QString &key)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return QString();
    }

    while (!file.atEnd()) {
        QString line = QString::fromUtf8(file.readLine());
        if (line.startsWith(key)) {
            line.remove(QLatin1Char('\n'));
            // Only the ends of the line are trimmed: "Port=80 " gives "80", but "Port= 80" keeps
            // its inner space.
            line = line.trimmed();
            return line.split(QLatin1Char('=')).last();
        }
    }
    return QString();
}

QString QtHelper::getIniValue(char **argv, const QString &key, const QString &dir,
                              const QString &file)
{
    QString path, name;
    getCurrentInfo(argv, path, name);
    if (!file.isEmpty()) {
        name = file;
    }

    // dir sits directly before the name, so it needs its own trailing slash: "/opt/demo" with
    // "config/" gives "/opt/config/demo.ini".
    const QString fileName = QStringLiteral("%1/%2%3.ini").arg(path, dir, name);
    return getIniValue(fileName, key);
}

bool QtHelper::checkIniFile(const QString &iniFile)
{
    QFile file(iniFile);
    // A missing file also reports size 0.
    if (file.size() == 0) {
        return false;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }

    while (!file.atEnd()) {
        QString line = QString::fromUtf8(file.readLine());
        line.remove(QLatin1Char('\r'));
        line.remove(QLatin1Char('\n'));
        const QStringList parts = line.split(QLatin1Char('='));
        // Plain section headers, blank lines and values containing "=" do not split into two parts
        // and go unchecked.
        if (parts.size() != 2) {
            continue;
        }
        if (parts.at(1).isEmpty()) {
            qDebug().noquote() << QTime::currentTime().toString(QStringLiteral("HH:mm:ss zzz"))
                               << "ini node no value" << parts.at(0);
            return false;
        }
    }
    return true;
}

void QtHelper::checkPath(const QString &dirName)
{
    QString path = dirName;
    if (path.startsWith(QLatin1String("./"))) {
        // mid(1) keeps the slash: "./log" becomes appPath() + "/log".
        path = appPath() + path.mid(1);
    } else if (!path.startsWith(QLatin1Char('/')) && !path.contains(QLatin1String(":/"))) {
        path = appPath() + QLatin1Char('/') + path;
    }

    QDir dir(path);
    if (!dir.exists()) {
        dir.mkpath(path);
    }
}
