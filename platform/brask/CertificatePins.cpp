#include "CertificatePins.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

CertificatePins::CertificatePins(const QString& filePath)
    : m_filePath(filePath)
{}

void CertificatePins::setFilePath(const QString& filePath)
{
    QMutexLocker lock(&m_mutex);
    m_filePath = filePath;
}

QString CertificatePins::filePath() const
{
    QMutexLocker lock(&m_mutex);
    return m_filePath;
}

bool CertificatePins::accept(const QString& camera, const QByteArray& fingerprint, QByteArray* pinned)
{
    QMutexLocker lock(&m_mutex);
    QHash<QString, QByteArray> pins = m_withoutFile;
    QFile file(m_filePath);
    if (!m_filePath.isEmpty() && file.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() == 2) {
                pins.insert(QString::fromUtf8(fields[0]), fields[1]);
            }
        }
    }
    const QByteArray kept = pins.value(camera);
    if (!kept.isEmpty()) {
        *pinned = kept;
        return kept == fingerprint;
    }
    if (m_filePath.isEmpty()) {
        m_withoutFile.insert(camera, fingerprint);
        return true;
    }
    // The new line is added to what the file holds; a new file is made for its owner only.
    QDir().mkpath(QFileInfo(m_filePath).path());
    QSaveFile save(m_filePath);
    QByteArray text;
    if (file.isOpen()) {
        file.seek(0);
        text = file.readAll();
    }
    if (!text.isEmpty() && !text.endsWith('\n')) {
        text += '\n';
    }
    text += camera.toUtf8() + ' ' + fingerprint + '\n';
    if (!save.open(QIODevice::WriteOnly) || save.write(text) != text.size() || !save.commit()) {
        m_withoutFile.insert(camera, fingerprint); // kept for this run at least
    }
    QFile::setPermissions(m_filePath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return true;
}
