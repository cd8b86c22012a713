#include "cli/endsignals.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace cli {

namespace {

    int sockets[2] = {-1, -1};

    extern "C" void onEndSignal(int)
    {
        const int saved = errno;
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(sockets[1], &byte, 1);
        errno = saved;
    }

    // The signals a caller may keep ignored: the ones a parent ignores to let its child outlive
    // a hang-up or the terminal's Ctrl+C.
    bool keepsInheritedIgnore(int signalNumber)
    {
        return signalNumber == SIGHUP || signalNumber == SIGINT;
    }

} // namespace

EndSignals::EndSignals(std::initializer_list<int> signalNumbers, QObject *parent) : QObject(parent)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sockets) != 0)
        return;
    m_notifier = new QSocketNotifier(sockets[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        ssize_t got = 0;
        while ((got = ::read(sockets[0], bytes, sizeof bytes)) > 0) {
            for (ssize_t i = 0; i < got; ++i)
                emit received();
        }
    });
    for (const int signalNumber : signalNumbers) {
        struct sigaction previous = {};
        if (::sigaction(signalNumber, nullptr, &previous) != 0)
            continue;
        if (previous.sa_handler == SIG_IGN && keepsInheritedIgnore(signalNumber))
            continue;
        struct sigaction action = {};
        action.sa_handler = onEndSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        if (::sigaction(signalNumber, &action, nullptr) == 0)
            m_handled.push_back({signalNumber, previous});
    }
}

EndSignals::~EndSignals()
{
    if (!m_notifier)
        return;
    for (const Handled &handled : m_handled)
        ::sigaction(handled.number, &handled.previous, nullptr);
    delete m_notifier;
    ::close(sockets[0]);
    ::close(sockets[1]);
    sockets[0] = sockets[1] = -1;
}

bool EndSignals::handles(int signalNumber) const
{
    for (const Handled &handled : m_handled) {
        if (handled.number == signalNumber)
            return true;
    }
    return false;
}

} // namespace cli
