#pragma once
// Checks a case package made by CaseExporter: every file's size and SHA-256 against the
// manifest, SHA256SUMS, the item files against the manifest's items, the history chain, and the
// Ed25519 signature over the manifest (optionally against a key the checker trusts, e.g. the one
// the plug-in logs at start). One check per line; a failed check names its first mismatch.
// Pure functions; any thread.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

class CasePackageVerifier
{
public:
    struct Check
    {
        QString name;
        bool ok = false;
        QString detail;
        // "ok    files: ..." or "FAIL  files: ..."
        QString line() const;
    };

    // The archive's files by their path inside the package folder; empty, with the reason in
    // `error`, when it cannot be read or holds more than one folder.
    static QMap<QString, QByteArray> readArchive(const QString& path, QString* error);
    // Every check over the archive at `path`, in order; all ok means the package holds.
    static QList<Check> verify(const QString& path, const QString& trustedKeyHex = QString());
    // The same over files already read (the checks after the archive's own).
    static QList<Check> verifyFiles(const QMap<QString, QByteArray>& files, const QString& trustedKeyHex);
    static bool allHold(const QList<Check>& checks);
};
