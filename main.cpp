#include "core_helper/appinit.h"
#include "core_helper/qthelper.h"
#include "form/frmmain.h"
#include "form/language.h"

#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QCommandLineParser>
#include <QLocale>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace {

// A logout or `kill` asks the program to end with SIGTERM, a terminal with
// SIGINT. Ended by the signal's default action, the program would leave the
// port's lock file behind and exit with 128 + the signal. The handler only
// writes a byte into a socket pair (the one thing it can do safely); the
// event loop reads it and closes the windows as the close button does, so
// the window's destructor closes the port and the exit status is 0.
int signalSockets[2] = {-1, -1};

extern "C" void onEndSignal(int)
{
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalSockets[1], &byte, 1);
    errno = savedErrno;
}

// True when SIGTERM and SIGINT now end the event loop. A second signal of
// the same kind, while the first is being handled, takes the default action
// (SA_RESETHAND): a program that hangs while closing can still be ended.
bool closeWindowsOnEndSignals(QObject *owner)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalSockets) != 0)
        return false;
    ::fcntl(signalSockets[1], F_SETFL, ::fcntl(signalSockets[1], F_GETFL) | O_NONBLOCK);

    auto *notifier = new QSocketNotifier(signalSockets[0], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [] {
        char bytes[16];
        [[maybe_unused]] const ssize_t got = ::read(signalSockets[0], bytes, sizeof bytes);
        // Every top-level window, so that a message box open at that moment
        // closes too and its nested event loop returns.
        QApplication::closeAllWindows();
    });

    struct sigaction action = {};
    action.sa_handler = onEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    return ::sigaction(SIGTERM, &action, nullptr) == 0
        && ::sigaction(SIGINT, &action, nullptr) == 0;
}

} // namespace
#endif

namespace {

constexpr int UsageError = 2;

// The window's language: --language when given, else the desktop's; `toolkitTexts` tells
// whether the toolkit's own texts follow it. Ends the program with --help, and with a usage
// error for an option it does not know.
UiLanguage chooseLanguage(const QApplication &app, bool &toolkitTexts)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Monitor and configure a 1-4 cell lithium BMS over its USB serial adapter."));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption languageOption(
        QStringLiteral("language"),
        QStringLiteral("The window's language: zh (Chinese) or en (English). Without it the "
                       "desktop's language decides: Chinese for Chinese and for the C locale, "
                       "English for any other."),
        QStringLiteral("zh|en"));
    parser.addOption(languageOption);

    if (!parser.parse(app.arguments())) {
        std::fprintf(stderr, "bmstool: %s (see bmstool --help)\n", qPrintable(parser.errorText()));
        std::exit(UsageError);
    }
    if (parser.isSet(helpOption))
        parser.showHelp(0);
    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr,
                     "bmstool: unexpected argument '%s': bmstool takes no file or port "
                     "(see bmstool --help)\n",
                     qPrintable(parser.positionalArguments().constFirst()));
        std::exit(UsageError);
    }
    if (parser.isSet(languageOption)) {
        const QString name = parser.value(languageOption);
        toolkitTexts = true;
        if (const std::optional<UiLanguage> language = parseLanguageName(name))
            return *language;
        std::fprintf(stderr, "bmstool: unknown language '%s' for --language: use zh or en\n",
                     qPrintable(name));
        std::exit(UsageError);
    }
    const QStringList uiLanguages = QLocale::system().uiLanguages();
    toolkitTexts = !isCLocale(uiLanguages);
    return languageForUiLanguages(uiLanguages);
}

} // namespace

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
#ifdef Q_OS_UNIX
    if (!closeWindowsOnEndSignals(&a))
        qWarning("SIGTERM and SIGINT will end the program without closing the port");
#endif
    bool toolkitTexts = true;
    const UiLanguage language = chooseLanguage(a, toolkitTexts);
    if (!installTranslators(&a, language, toolkitTexts))
        qWarning("the window's translation could not be loaded");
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
