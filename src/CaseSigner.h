#pragma once
// The vault's Ed25519 key for signing exported cases. The key is made on first use and kept
// beside the vault in "CaseSigning.key" (the secret key, hex), readable and writable by its
// owner only; later instances load it. A plain value type; signing and checking are pure.

#include <QByteArray>
#include <QString>

class CaseSigner
{
public:
    // Loads the key kept in `folder`, or makes and keeps one. isValid() is false (and the reason
    // logged) when neither works.
    explicit CaseSigner(const QString& folder);

    bool isValid() const { return m_secretKey.size() == 64; }
    // The public key, hex (64 characters).
    QString publicKeyHex() const;
    // The detached signature of `message`, hex (128 characters); empty when not valid.
    QString sign(const QByteArray& message) const;
    // Whether `signatureHex` is a signature of `message` by `publicKeyHex`.
    static bool verify(const QByteArray& message, const QString& signatureHex, const QString& publicKeyHex);

private:
    QByteArray m_secretKey; // 64 bytes: seed and public key
};
