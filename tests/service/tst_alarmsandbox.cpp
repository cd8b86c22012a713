// The alarm command under the packaged service's sandbox: the documented ntfy hook, run by the
// alarm command's own code, pushes its message to a local HTTP server while the system is
// read-only, no privilege can be gained and the hook runs as another user without
// capabilities. systemd is not PID 1 on the test machines, so the unit's restrictions are
// reproduced with unshare (a private mount namespace, / remounted read-only) and setpriv.

#include "alarmhookfixture.h"
#include "service/alarmhook.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using service::AlarmHook;
using service::AlarmHookOptions;
using alarmhooktest::cellHighRaised;
using alarmhooktest::pack;

namespace {

// A push server: records each POST's headers and body in DIR/push, answers 200.
const QByteArray PushServer = R"(import http.server, sys, os
out = sys.argv[1]
class Push(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', 0)))
        with open(out + '.tmp', 'wb') as f:
            f.write(('path: %s\n' % self.path).encode())
            for k in ('Title', 'Priority', 'Tags'):
                f.write(('%s: %s\n' % (k, self.headers.get(k))).encode())
            f.write(b'body: ' + body + b'\n')
        os.rename(out + '.tmp', out)
        self.send_response(200)
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(('127.0.0.1', 0), Push)
print(server.server_port, flush=True)
server.serve_forever()
)";

// docs/alarm-command.md's and the README's bms-ntfy, its server made the local one.
const QByteArray NtfyHook = R"(#!/bin/sh
case "$BMS_SEVERITY" in critical) priority=urgent ;; *) priority=default ;; esac
[ "$BMS_STATE" = cleared ] && priority=low
exec curl -fsS --max-time 8 -H "Title: $BMS_PACK $BMS_RULE $BMS_STATE" \
    -H "Priority: $priority" -H "Tags: battery" -d "$BMS_MESSAGE" "$1/my-pack-alarms"
)";

// The unit's restrictions around "$@": ProtectSystem=strict (all read-only but the state
// folder), NoNewPrivileges, no capabilities, a user of its own (nobody).
const QByteArray Sandbox = R"(#!/bin/sh
state=$1; shift
exec unshare --mount --propagation private -- sh -c '
    state=$1; shift
    mount --bind "$state" "$state" &&
    mount -o remount,bind,ro / &&
    mount -o remount,bind,rw "$state" &&
    exec setpriv --no-new-privs --reuid=65534 --regid=65534 --clear-groups \
        --inh-caps=-all --bounding-set=-all -- "$@"' sandbox "$state" "$@"
)";

// What a hook tries beyond a push: /var/tmp (writable by anyone outside) stays read-only, the
// state folder is writable.
const QByteArray Writes = R"(#!/bin/sh
touch /var/tmp/bmstool-hook 2>/dev/null && echo "wrote /var/tmp" >> "$1/writes"
touch "$1/state-file" && echo "wrote the state folder" >> "$1/writes"
exit 0
)";

} // namespace

class tst_AlarmSandbox : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QStringList missing;
        for (const char *tool : {"unshare", "setpriv", "curl", "python3", "mount"}) {
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                missing << QLatin1String(tool);
        }
        if (::geteuid() != 0)
            missing << QStringLiteral("root (a mount namespace of its own)");
        if (!missing.isEmpty()) {
            const QByteArray why = "needs " + missing.join(QStringLiteral(", ")).toUtf8();
            if (qEnvironmentVariable("BMSTOOL_E2E_REQUIRED") == QLatin1String("1"))
                QFAIL(why.constData());
            QSKIP(why.constData());
        }
        // Under /tmp the folder is 0700; nobody must read the scripts and write the state.
        QVERIFY(dir.isValid());
        QVERIFY(QFile::setPermissions(dir.path(),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                          | QFile::ReadOther | QFile::ExeOther));
        state = dir.filePath("state");
        QVERIFY(QDir().mkdir(state));
        QVERIFY(QFile::setPermissions(state, QFile::Permissions(0x7777)));

        server.setProgram(QStringLiteral("python3"));
        server.setArguments(
            {QStringLiteral("-c"), QString::fromUtf8(PushServer), dir.filePath("push")});
        server.start();
        QVERIFY(server.waitForStarted(5000));
        QTRY_VERIFY_WITH_TIMEOUT(server.canReadLine(), 10000);
        port = server.readLine().trimmed().toInt();
        QVERIFY(port > 0);
    }
    void cleanupTestCase()
    {
        if (server.state() != QProcess::NotRunning) {
            server.kill();
            server.waitForFinished(5000);
        }
    }

    void ntfyHookPushesFromInsideTheSandbox()
    {
        AlarmHook hook(options(
            {script("bms-ntfy", NtfyHook), QStringLiteral("http://127.0.0.1:%1").arg(port)}));
        hook.alarm(pack(), cellHighRaised());
        QTRY_COMPARE_WITH_TIMEOUT(hook.finished(), qint64(1), 15000);
        QVERIFY2(hook.failed() == 0, qPrintable(logLines.join('\n')));
        QFile push(dir.filePath("push"));
        QVERIFY(push.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(push.readAll()).split('\n', Qt::SkipEmptyParts),
                 (QStringList{"path: /my-pack-alarms", "Title: bms_a1b2 cell_high raised",
                              "Priority: urgent", "Tags: battery",
                              "body: bms_a1b2: cell_high raised (critical): cell 3 at 4.162 V, "
                              "limit 4.15 V"}));
    }

    // The sandbox is real: what the unit forbids fails in it, what it allows works.
    void onlyTheStateFolderIsWritable()
    {
        AlarmHook hook(options({script("writes", Writes), state}));
        hook.alarm(pack(), cellHighRaised());
        QTRY_COMPARE_WITH_TIMEOUT(hook.finished(), qint64(1), 15000);
        QVERIFY2(hook.failed() == 0, qPrintable(logLines.join('\n')));
        QFile writes(state + QStringLiteral("/writes"));
        QVERIFY(writes.open(QIODevice::ReadOnly));
        QCOMPARE(writes.readAll(), QByteArray("wrote the state folder\n"));
        // World-writable outside, read-only inside: the system's mount, not its modes.
        QVERIFY(!QFile::exists(QStringLiteral("/var/tmp/bmstool-hook")));
    }

private:
    QString script(const QString &name, const QByteArray &text)
    {
        return alarmhooktest::writeScript(QDir(dir.path()), name, text, true);
    }

    // The hook runs the sandbox, which runs the hook's own program with its arguments.
    AlarmHookOptions options(const QStringList &hookCommand)
    {
        AlarmHookOptions o;
        o.program = script(QStringLiteral("sandbox"), Sandbox);
        o.arguments = QStringList{state} + hookCommand;
        o.log = [this](const QString &line) { logLines << line; };
        return o;
    }

    QTemporaryDir dir;
    QString state;
    QProcess server;
    int port = 0;
    QStringList logLines;
};

QTEST_GUILESS_MAIN(tst_AlarmSandbox)
#include "tst_alarmsandbox.moc"
