#pragma once
// Trust on first use for the certificates of cameras, as SSH does for hosts: the first certificate
// a camera shows is kept (its SHA-256 fingerprint), and a different one later is refused, so that
// nobody on the camera network can pose as a camera it has already met.
//
// The file holds one line per camera, "HOST:PORT FINGERPRINT" (hexadecimal), readable by its owner
// only; it is read at each check, so deleting a camera's line (or the whole file) while running
// lets the next certificate that camera shows be kept. Without a file the pins last as long as
// this object. Thread-safe.

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QString>

class CertificatePins
{
public:
    explicit CertificatePins(const QString& filePath = QString());

    void setFilePath(const QString& filePath);
    QString filePath() const;

    // True when `fingerprint` is the one kept for `camera`, or none was kept (it is kept now).
    // Otherwise false, with the kept one in *pinned.
    bool accept(const QString& camera, const QByteArray& fingerprint, QByteArray* pinned);

private:
    mutable QMutex m_mutex;
    QString m_filePath;                       // guarded by m_mutex
    QHash<QString, QByteArray> m_withoutFile; // guarded by m_mutex
};
