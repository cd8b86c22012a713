#pragma once

// Certificates for TLS tests, made by the openssl command into a temporary folder: authorities,
// and certificates they sign with chosen dates (an expired one is a date range in the past).
//
//     TlsFiles files;
//     QVERIFY2(files.authority("ca"), qPrintable(files.error()));
//     QVERIFY(files.issue("server", "ca", TlsFiles::Valid, "DNS:localhost,IP:127.0.0.1"));
//     files.path("server.pem"), files.path("server.key")

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class TlsFiles
{
public:
    enum Dates { Valid, Expired };
    enum Algorithm { Ec, Rsa, Ed25519 };

    QString path(const QString &name) const { return m_dir.filePath(name); }
    QString error() const { return m_error; }

    // NAME.pem and NAME.key: a self-signed authority, and its own signing records.
    bool authority(const QString &name)
    {
        if (!openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                      "-nodes", "-keyout", path(name + ".key"), "-out", path(name + ".pem"),
                      "-days", "30", "-subj", "/CN=" + name + " authority"}))
            return false;
        QFile index(path(name + ".index"));
        QFile serial(path(name + ".serial"));
        QFile config(path(name + ".cnf"));
        if (!index.open(QIODevice::WriteOnly) || !serial.open(QIODevice::WriteOnly)
            || !config.open(QIODevice::WriteOnly))
            return fail("cannot write into " + m_dir.path());
        serial.write("1000\n");
        config.write("[ca]\ndefault_ca = d\n[d]\ndatabase = " + path(name + ".index").toUtf8()
                     + "\nnew_certs_dir = " + m_dir.path().toUtf8()
                     + "\nserial = " + path(name + ".serial").toUtf8()
                     + "\ndefault_md = sha256\npolicy = p\ncopy_extensions = copy\n"
                       "unique_subject = no\n[p]\ncommonName = supplied\n");
        return true;
    }

    // NAME.pem and NAME.key, signed by the authority `by`; `names` become the
    // subjectAltName (e.g. "DNS:localhost,IP:127.0.0.1"), none for a client.
    bool issue(const QString &name, const QString &by, Dates dates, const QString &names = {},
               Algorithm algorithm = Ec)
    {
        QStringList request{"req", "-new", "-nodes", "-keyout", path(name + ".key"), "-out",
                            path(name + ".csr"), "-subj", "/CN=" + name};
        request << "-newkey"
                << (algorithm == Ec        ? QStringLiteral("ec")
                        : algorithm == Rsa ? QStringLiteral("rsa:2048")
                                           : QStringLiteral("ed25519"));
        if (algorithm == Ec)
            request << "-pkeyopt" << "ec_paramgen_curve:P-256";
        if (!names.isEmpty())
            request << "-addext" << "subjectAltName=" + names;
        if (!openssl(request))
            return false;
        return openssl({"ca", "-batch", "-notext", "-config", path(by + ".cnf"), "-cert",
                        path(by + ".pem"), "-keyfile", path(by + ".key"), "-in",
                        path(name + ".csr"), "-out", path(name + ".pem"), "-startdate",
                        "20200101000000Z", "-enddate",
                        dates == Valid ? "20991231000000Z" : "20200102000000Z"});
    }

    QSslCertificate certificate(const QString &name) const
    {
        const auto all = QSslCertificate::fromPath(path(name + ".pem"));
        return all.isEmpty() ? QSslCertificate() : all.first();
    }
    QSslKey key(const QString &name) const
    {
        QFile file(path(name + ".key"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QByteArray pem = file.readAll();
        QSslKey ec(pem, QSsl::Ec);
        return ec.isNull() ? QSslKey(pem, QSsl::Rsa) : ec;
    }

    // Puts NAME.pem and NAME.key where `as`.pem and `as`.key are read, replacing them.
    bool install(const QString &name, const QString &as)
    {
        for (const char *suffix : {".pem", ".key"}) {
            QFile::remove(path(as + suffix));
            if (!QFile::copy(path(name + suffix), path(as + suffix)))
                return fail("cannot copy " + name + suffix);
        }
        return true;
    }

private:
    bool openssl(const QStringList &arguments)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("openssl"), arguments);
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit
            || process.exitCode() != 0)
            return fail("openssl " + arguments.join(' ') + ": "
                        + QString::fromLocal8Bit(process.readAll()) + process.errorString());
        return true;
    }
    bool fail(const QString &why)
    {
        m_error = why;
        return false;
    }

    QTemporaryDir m_dir;
    QString m_error;
};
