#pragma once

// SIGINT, SIGTERM and the like turned into a Qt signal on the event loop's thread, so that a
// command can end cleanly (close its file, say goodbye to the broker) instead of dying by the
// signal's default action. The handler only writes a byte into a socket pair, the one thing it
// can do safely; the actions the process had come back when the object goes.
//
// SIGHUP and SIGINT that the process was started with ignored stay ignored: that is how nohup,
// a shell's background job and service managers ask a program to outlive a logout or a Ctrl+C
// meant for the terminal's foreground. SIGTERM is always handled: it is how every one of them
// asks for the end.

#include <csignal>
#include <initializer_list>
#include <vector>

#include <QObject>

class QSocketNotifier;

namespace cli {

class EndSignals : public QObject
{
    Q_OBJECT

public:
    // One at a time per process. isValid() is false when the socket pair could not be made.
    explicit EndSignals(std::initializer_list<int> signalNumbers, QObject *parent = nullptr);
    ~EndSignals() override;

    bool isValid() const { return m_notifier != nullptr; }
    // Whether `signalNumber` ends up in received(): false for one not asked for, and for SIGHUP
    // or SIGINT inherited as ignored.
    bool handles(int signalNumber) const;

signals:
    // Once for every signal that arrives.
    void received();

private:
    struct Handled
    {
        int number;
        struct sigaction previous;
    };
    std::vector<Handled> m_handled;
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace cli
