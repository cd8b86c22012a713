#pragma once

// A real MQTT broker for tests: Debian's mosquitto on 127.0.0.1 and a free port, with a
// configuration file of its own in a temporary folder, started and stopped by its process id;
// and a subscriber (mosquitto_sub) that keeps every message it sees.

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

class MqttBroker
{
public:
    MqttBroker() : m_port(freePort()) { }
    ~MqttBroker() { stop(); }

    int port() const { return m_port; }
    QString dir() const { return m_dir.path(); }
    QString file(const QString &name) const { return m_dir.filePath(name); }

    // Extra configuration lines go with the listener (password_file, certfile, ...).
    void setListenerLines(const QStringList &lines) { m_listenerLines = lines; }
    void setAnonymous(bool allowed) { m_anonymous = allowed; }
    QString lastLog() const { return QString::fromLocal8Bit(m_log); }

    bool start()
    {
        if (m_process.state() != QProcess::NotRunning)
            return true;
        const QString program
            = QStandardPaths::findExecutable(QStringLiteral("mosquitto")).isEmpty()
            ? QStringLiteral("/usr/sbin/mosquitto")
            : QStandardPaths::findExecutable(QStringLiteral("mosquitto"));
        QFile conf(file(QStringLiteral("mosquitto.conf")));
        if (!conf.open(QIODevice::WriteOnly))
            return false;
        QByteArray text = "listener " + QByteArray::number(m_port) + " 127.0.0.1\n";
        for (const QString &line : m_listenerLines)
            text += line.toUtf8() + '\n';
        text += m_anonymous ? "allow_anonymous true\n" : "allow_anonymous false\n";
        text += "persistence false\nlog_dest stderr\n";
        // Started as root it drops to the user mosquitto, which fails inside a user namespace.
        if (::geteuid() == 0)
            text += "user root\n";
        conf.write(text);
        conf.close();
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(program, {QStringLiteral("-c"), conf.fileName()});
        if (!m_process.waitForStarted(5000))
            return false;
        for (int i = 0; i < 500; ++i) {
            if (accepts())
                return true;
            if (m_process.state() == QProcess::NotRunning)
                break;
            QTest::qWait(20);
        }
        m_log += m_process.readAll();
        return false;
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(m_process.processId()), SIGTERM);
        if (!m_process.waitForFinished(5000)) {
            ::kill(pid_t(m_process.processId()), SIGKILL);
            m_process.waitForFinished(5000);
        }
        m_log += m_process.readAll();
    }

private:
    static int freePort()
    {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        int port = 0;
        if (::bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
            && ::getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        ::close(s);
        return port;
    }

    bool accepts() const
    {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(quint16(m_port));
        const bool ok = ::connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        ::close(s);
        return ok;
    }

    QTemporaryDir m_dir;
    int m_port;
    bool m_anonymous = true;
    QStringList m_listenerLines;
    QProcess m_process;
    QByteArray m_log;
};

struct MqttMessage
{
    bool retained = false;
    QString topic;
    QByteArray payload;
};

// mosquitto_sub on one topic filter; it writes one line per message as it comes.
class MqttWatch
{
public:
    MqttWatch(const MqttBroker &broker, const QString &filter, const QStringList &extra = {})
    {
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { take(); });
        m_process.start(QStringLiteral("mosquitto_sub"),
                        QStringList{QStringLiteral("-h"), QStringLiteral("127.0.0.1"),
                                    QStringLiteral("-p"), QString::number(broker.port()),
                                    QStringLiteral("-q"), QStringLiteral("1"), QStringLiteral("-t"),
                                    filter, QStringLiteral("-F"), QStringLiteral("%r %t %p")}
                            + extra);
        m_process.waitForStarted(5000);
    }
    ~MqttWatch()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    QList<MqttMessage> messages() const { return m_messages; }
    QList<MqttMessage> on(const QString &topic) const
    {
        QList<MqttMessage> found;
        for (const MqttMessage &m : m_messages) {
            if (m.topic == topic)
                found << m;
        }
        return found;
    }
    int count(const QString &topic) const { return int(on(topic).size()); }
    QByteArray last(const QString &topic) const
    {
        const QList<MqttMessage> found = on(topic);
        return found.isEmpty() ? QByteArray() : found.last().payload;
    }
    QList<MqttMessage> under(const QString &prefix) const
    {
        QList<MqttMessage> found;
        for (const MqttMessage &m : m_messages) {
            if (m.topic.startsWith(prefix))
                found << m;
        }
        return found;
    }
    bool running() const { return m_process.state() == QProcess::Running; }

private:
    void take()
    {
        m_pending += m_process.readAllStandardOutput();
        int end;
        while ((end = int(m_pending.indexOf('\n'))) >= 0) {
            const QByteArray line = m_pending.left(end);
            m_pending.remove(0, end + 1);
            const int space = int(line.indexOf(' ', 2));
            if (line.size() < 3 || space < 0)
                continue;
            MqttMessage m;
            m.retained = line.startsWith('1');
            m.topic = QString::fromUtf8(line.mid(2, space - 2));
            m.payload = line.mid(space + 1);
            m_messages << m;
        }
    }

    QProcess m_process;
    QByteArray m_pending;
    QList<MqttMessage> m_messages;
};
