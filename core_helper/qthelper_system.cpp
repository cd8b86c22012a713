/*
 * Handles an application's dealings with the system: OpenGL choice, single-instance check,
 * translations, autostart, launching programs, setting the clock and listing local addresses.
 * initAll needs an existing application object, because setTranslator uses qApp, while initOpenGL
 * sets attributes that Qt reads when that object is created and so has to come earlier. The
 * hardware checks go through doCmd, which blocks the caller until the command ends or its time is
 * up. The shared memory in checkRun and the list in getLocalIPs are static and last as long as the
 * process.
 */
#include "qthelper.h"

#ifndef Q_OS_WIN
#include "xdgautostart.h"
#endif

#include <cstdlib>

#include <QNetworkInterface>
#include <QNetworkProxyFactory>

// Returns standard output only, as one line. Line breaks are removed rather than turned into
// blanks, so "a\r\nb" becomes "ab". A program that fails to start gives an empty string.
QString QtHelper::doCmd(const QString &program, const QStringList &arguments, int timeout)
{
    QProcess process;
    process.start(program, arguments, QIODevice::ReadWrite);
    process.waitForFinished(timeout);

    QString result = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.remove(QLatin1Char('\r'));
    result.remove(QLatin1Char('\n'));
    result = result.simplified();

    // After a timeout the program is still running; it is killed and waited for so that the
    // QProcess is not destroyed with a live child.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    }
    return result;
}

bool QtHelper::isVideoCardEnable()
{
    const QString result = doCmd(QStringLiteral("wmic"),
                                 {QStringLiteral("path"), QStringLiteral("win32_VideoController"),
                                  QStringLiteral("get"), QStringLiteral("name,Status")},
                                 1000);
    return !result.contains(QLatin1String("Error"));
}

bool QtHelper::isVirtualSystem()
{
    const QString result = doCmd(
        QStringLiteral("wmic"),
        {QStringLiteral("computersystem"), QStringLiteral("get"), QStringLiteral("Model")}, 1000);
    return result.contains(QLatin1String("VMware")) || result.contains(QLatin1String("VirtualBox"))
        || result.contains(QLatin1String("Alibaba"));
}

// A type other than 1, 2 or 3 leaves the choice to Qt. Each requested check can hold up the start
// for about a second; one that is not requested runs no command.
void QtHelper::initOpenGL(quint8 type, bool checkCardEnable, bool checkVirtualSystem)
{
    if (type == 1) {
        QCoreApplication::setAttribute(Qt::AA_UseDesktopOpenGL);
    } else if (type == 2) {
        QCoreApplication::setAttribute(Qt::AA_UseOpenGLES);
    } else if (type == 3) {
        QCoreApplication::setAttribute(Qt::AA_UseSoftwareOpenGL);
    }

    // A broken driver or a virtual machine copes better with OpenGL ES.
    if (checkCardEnable && !isVideoCardEnable()) {
        QCoreApplication::setAttribute(Qt::AA_UseOpenGLES);
    }
    if (checkVirtualSystem && isVirtualSystem()) {
        QCoreApplication::setAttribute(Qt::AA_UseOpenGLES);
    }
}

void QtHelper::checkRun()
{
    // Give an instance that is just closing the time to let go of the segment.
    sleep(1000, true);

    // The segment itself is the lock and its one byte is never used. It is static so that it stays
    // attached until the process ends; a local object would release it on return and let a second
    // instance in.
    static QSharedMemory memory;
    memory.setKey(appName());
#ifndef Q_OS_WIN
    // System V segments outlive a crashed owner. Attaching and detaching again lets the
    // system drop such a leftover, while a running instance keeps its own attached.
    if (memory.attach()) {
        memory.detach();
    }
#endif
    if (memory.create(1, QSharedMemory::ReadWrite)) {
        return;
    }

    showMessageBoxError(QStringLiteral("程序已运行, 软件将自动关闭!"));
    std::exit(0);
}

// With exec the calling thread is blocked and handles no events. Without it a local event loop
// runs for that time, so timers and input are still delivered and slots may be entered meanwhile.
void QtHelper::sleep(int msec, bool exec)
{
    if (msec <= 0) {
        return;
    }

    if (exec) {
        QThread::msleep(static_cast<unsigned long>(msec));
    } else {
        QEventLoop loop;
        QTimer::singleShot(msec, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

void QtHelper::runWithSystem(bool autoRun)
{
    runWithSystem(QCoreApplication::applicationName(), QCoreApplication::applicationFilePath(),
                  autoRun);
}

void QtHelper::runWithSystem(const QString &fileName, const QString &filePath, bool autoRun)
{
#ifdef Q_OS_WIN
    QSettings reg(
        QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"),
        QSettings::NativeFormat);
    // Switching off leaves the value in place with an empty string. Writing below
    // HKEY_LOCAL_MACHINE needs administrator rights.
    reg.setValue(fileName, autoRun ? QDir::toNativeSeparators(filePath) : QString());
#else
    if (autoRun) {
        XdgAutostart::setEnabled(fileName, QDir::toNativeSeparators(filePath));
    } else {
        XdgAutostart::clear(fileName);
    }
#endif
}

// Does nothing when the task list contains name anywhere in its text. If the list cannot be had
// within 30 seconds, or tasklist does not exist, the program is started all the same.
void QtHelper::start(const QString &path, const QString &name, bool bin)
{
    QProcess tasks;
    tasks.start(QStringLiteral("tasklist"), QStringList(), QIODevice::ReadOnly);
    if (tasks.waitForFinished(30000)) {
        if (QString::fromUtf8(tasks.readAllStandardOutput()).contains(name)) {
            return;
        }
    }

    QString command
        = QStringLiteral("%1/%2%3").arg(path, name, bin ? QStringLiteral(".exe") : QString());
    if (command.contains(QLatin1Char(' '))) {
        command = QLatin1Char('"') + command + QLatin1Char('"');
    }

    // The quotes keep the path one word of a Windows command line, where QProcess passes a
    // quoted program on as it is. Elsewhere no command line is parsed: the program is run
    // directly, so only the quotes themselves must go.
    QString program = command;
#ifndef Q_OS_WIN
    if (program.size() >= 2 && program.startsWith(QLatin1Char('"'))
        && program.endsWith(QLatin1Char('"'))) {
        program = program.mid(1, program.size() - 2);
    }
#endif

    // The detached program inherits the current directory, so it is switched for the launch.
    // Afterwards it becomes the application's folder, whatever it was before.
    QDir::setCurrent(path);
    QProcess::startDetached(program, QStringList());
    QDir::setCurrent(appPath());
}

void QtHelper::setSystemDateTime(const QString &year, const QString &month, const QString &day,
                                 const QString &hour, const QString &min, const QString &sec)
{
    // The values end up on a command interpreter's input: only plain numbers may pass.
    // Anchored on both ends: "$" alone would let a final line feed through.
    static const QRegularExpression number(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9]+")));
    // The six parts are checked before the first command runs, so a malformed second cannot leave
    // just the date changed. Ranges are not checked: month 13 passes.
    for (const QString *part : {&year, &month, &day, &hour, &min, &sec}) {
        if (!number.match(*part).hasMatch()) {
            return;
        }
    }

    const QString lines[] = {
        QStringLiteral("date %1-%2-%3\n").arg(year, month, day),
        QStringLiteral("time %1:%2:%3.00\n").arg(hour, min, sec),
    };
    for (const QString &line : lines) {
        QProcess process;
        process.start(QStringLiteral("cmd"), QStringList());
        if (!process.waitForStarted(30000)) {
            continue;
        }
        process.write(line.toLatin1());
        // End of input makes cmd quit after the one line; otherwise it would wait for more and use
        // up the full second.
        process.closeWriteChannel();
        process.waitForFinished(1000);
        process.close();
    }
}

QStringList QtHelper::getLocalIPs()
{
    static QStringList ips;
    // Once filled, the list is reused, so later address changes do not show. An empty result is
    // not final: the next call looks again.
    if (ips.isEmpty()) {
        const QNetworkInterface::InterfaceFlags wanted = QNetworkInterface::IsUp
            | QNetworkInterface::IsRunning | QNetworkInterface::CanBroadcast
            | QNetworkInterface::CanMulticast;

        const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
        for (const QNetworkInterface &netInterface : interfaces) {
            // Virtual adapters of VMware and Npcap carry addresses nobody can reach us on.
            const QString humanName = netInterface.humanReadableName().toLower();
            if (humanName.startsWith(QLatin1String("vmware network adapter"))
                || humanName.startsWith(QLatin1String("npcap loopback adapter"))) {
                continue;
            }
            // An exact comparison: an interface lacking one of the four flags is skipped, and so
            // is one with an extra flag such as loopback or point-to-point.
            if (netInterface.flags() != wanted) {
                continue;
            }

            const QList<QNetworkAddressEntry> entries = netInterface.addressEntries();
            for (const QNetworkAddressEntry &entry : entries) {
                const QHostAddress address = entry.ip();
                if (address.protocol() == QAbstractSocket::IPv4Protocol) {
                    const QString ip = address.toString();
                    if (ip != QLatin1String("127.0.0.1")) {
                        ips << ip;
                    }
                }
            }
        }
    }
    return ips;
}

void QtHelper::initLocalIPs(QComboBox *cbox, const QString &defaultIP, bool local127)
{
    QStringList ips;
    if (local127) {
        ips << QStringLiteral("127.0.0.1");
    }
    ips << getLocalIPs();

    QString ip = defaultIP;
    // An unlisted default gives way to the first address. With no addresses at all it is kept and
    // still shown in an editable box.
    if (!ips.contains(defaultIP) && !ips.isEmpty()) {
        ip = ips.first();
    }

    cbox->addItems(ips);
    cbox->setCurrentIndex(qMax(0, cbox->findText(ip)));
    if (cbox->isEditable()) {
        cbox->lineEdit()->setText(ip);
    }
}

void QtHelper::setTranslator(const QString &qmFile)
{
    if (!QFile::exists(qmFile)) {
        return;
    }

    // installTranslator keeps only the pointer, so the translator has to live on; qApp as its
    // parent deletes it at the end.
    auto *translator = new QTranslator(qApp);
    if (translator->load(qmFile)) {
        qApp->installTranslator(translator);
    } else {
        delete translator;
    }
}

void QtHelper::initAll(bool utf8, bool style, int fontSize)
{
    initAndroidPermission();
    initRand();
    setCode(utf8);
    setFont(fontSize);
    if (style) {
        setStyle();
    }

    // Qt searches translators from the last installed to the first, so a later file wins where two
    // translate the same text.
    setTranslator(QStringLiteral(":/qm/widgets.qm"));
    setTranslator(QStringLiteral(":/qm/qt_zh_CN.qm"));
    setTranslator(QStringLiteral(":/qm/designer_zh_CN.qm"));

    QNetworkProxyFactory::setUseSystemConfiguration(false);
    QDir::setCurrent(appPath());
}

bool QtHelper::checkPermission(const QString &permission)
{
    // Desktop systems grant everything at installation time.
    Q_UNUSED(permission)
    return true;
}

void QtHelper::initAndroidPermission()
{
    static const char *const permissions[] = {
        "android.permission.CAMERA",
        "android.permission.RECORD_AUDIO",
        "android.permission.ACCESS_FINE_LOCATION",
        "android.permission.ACCESS_COARSE_LOCATION",
        "android.permission.READ_EXTERNAL_STORAGE",
        "android.permission.WRITE_EXTERNAL_STORAGE",
        "android.permission.READ_PHONE_STATE",
        "android.permission.CALL_PHONE",
        "android.permission.SEND_SMS",
        "android.permission.READ_CONTACTS",
    };
    for (const char *permission : permissions) {
        checkPermission(QLatin1String(permission));
    }
}
