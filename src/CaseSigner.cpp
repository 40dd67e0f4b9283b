/*
 * Loads or makes the vault's Ed25519 secret key with libsodium and signs detached with it. verify
 * is static and needs only a public key. The constructor reads the key file first and makes a new
 * pair only when that file cannot be opened. A file that opens but holds the wrong length leaves
 * the signer invalid without replacing the file.
 */
#include "CaseSigner.h"

#include "LogFacility.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <sodium.h>

namespace {

const QString KEY_FILE_NAME = QStringLiteral("CaseSigning.key");

// sodium_init runs once per process through a function-local static, which C++ initialises once
// even across threads. Later calls reuse its result.
bool sodiumReady()
{
    static const bool ready = sodium_init() >= 0;
    return ready;
}

} // namespace

CaseSigner::CaseSigner(const QString& folder)
{
    if (!sodiumReady() || folder.isEmpty()) {
        DELVIX_LOG(LogFacility::LevelError, "%s, no signing key: %s", "CaseSigner::CaseSigner",
                   folder.isEmpty() ? "no folder" : "crypto library not ready");
        return;
    }
    const QString path = QDir(folder).filePath(KEY_FILE_NAME);
    QFile existing(path);
    if (existing.open(QIODevice::ReadOnly)) {
        const QByteArray key = QByteArray::fromHex(existing.readAll().trimmed());
        // crypto_sign_SECRETKEYBYTES is 64, which isValid also checks, so any other decoded length
        // is refused.
        if (key.size() == crypto_sign_SECRETKEYBYTES) {
            m_secretKey = key;
        } else {
            DELVIX_LOG(LogFacility::LevelError, "%s, %s is not a signing key; exports stay unsigned",
                       "CaseSigner::CaseSigner", qPrintable(path));
        }
        return;
    }
    QByteArray publicKey(crypto_sign_PUBLICKEYBYTES, '\0');
    QByteArray secretKey(crypto_sign_SECRETKEYBYTES, '\0');
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(publicKey.data()),
                        reinterpret_cast<unsigned char*>(secretKey.data()));
    // The temporary file is the owner's alone before the key goes into it.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFile::ReadOwner | QFile::WriteOwner) ||
        file.write(secretKey.toHex() + '\n') < 0 || !file.commit()) {
        DELVIX_LOG(LogFacility::LevelError, "%s, cannot keep a signing key in %s: %s",
                   "CaseSigner::CaseSigner", qPrintable(path), qPrintable(file.errorString()));
        return;
    }
    // The key is kept in memory only after it is on disk. A signer that cannot store its key stays
    // invalid, so it never signs with a key that would be gone at the next start.
    m_secretKey = secretKey;
}

QString CaseSigner::publicKeyHex() const
{
    // libsodium's secret key is the 32-byte seed followed by the 32-byte public key. The bytes
    // after crypto_sign_SEEDBYTES are therefore the public key, which gives 64 hex characters.
    return isValid() ? QString::fromLatin1(m_secretKey.mid(crypto_sign_SEEDBYTES).toHex()) : QString();
}

QString CaseSigner::sign(const QByteArray& message) const
{
    if (!isValid()) {
        return QString();
    }
    QByteArray signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.constData()), quint64(message.size()),
                         reinterpret_cast<const unsigned char*>(m_secretKey.constData()));
    return QString::fromLatin1(signature.toHex());
}

bool CaseSigner::verify(const QByteArray& message, const QString& signatureHex, const QString& publicKeyHex)
{
    // Both inputs are hex-decoded, and wrong lengths are rejected before libsodium is called,
    // because its functions read fixed sizes.
    const QByteArray signature = QByteArray::fromHex(signatureHex.toLatin1());
    const QByteArray publicKey = QByteArray::fromHex(publicKeyHex.toLatin1());
    if (!sodiumReady() || signature.size() != crypto_sign_BYTES ||
        publicKey.size() != crypto_sign_PUBLICKEYBYTES) {
        return false;
    }
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.constData()),
                                       reinterpret_cast<const unsigned char*>(message.constData()),
                                       quint64(message.size()),
                                       reinterpret_cast<const unsigned char*>(publicKey.constData())) == 0;
}
