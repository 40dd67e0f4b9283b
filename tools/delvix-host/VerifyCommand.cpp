// delvix-host verify: checks a case package and prints one line per check.

#include "CasePackageVerifier.h"
#include "CaseSigner.h"
#include "HostCommand.h"

#include <QDir>
#include <cstdio>

int runVerify(QStringList args)
{
    // --key HEX trusts that public key; --data DIR trusts the key of that data folder's vault.
    QString trusted, file;
    while (!args.isEmpty()) {
        const QString arg = args.takeFirst();
        if ((arg == QLatin1String("--key") || arg == QLatin1String("--data")) && !args.isEmpty()) {
            const QString value = args.takeFirst();
            trusted = arg == QLatin1String("--key")
                          ? value
                          : CaseSigner(QDir(value).filePath(QStringLiteral("database/PluginDelvix")))
                                .publicKeyHex();
            if (trusted.isEmpty()) {
                std::fprintf(stderr, "delvix-host verify: no signing key in %s\n", qUtf8Printable(value));
                return 2;
            }
        } else if (file.isEmpty() && !arg.startsWith(QLatin1String("--"))) {
            file = arg;
        } else {
            std::fprintf(stderr, "usage: delvix-host verify [--key HEX | --data DIR] FILE\n");
            return 2;
        }
    }
    if (file.isEmpty()) {
        std::fprintf(stderr, "usage: delvix-host verify [--key HEX | --data DIR] FILE\n");
        return 2;
    }
    const QList<CasePackageVerifier::Check> checks = CasePackageVerifier::verify(file, trusted);
    for (const CasePackageVerifier::Check& check : checks) {
        std::printf("%s\n", qUtf8Printable(check.line()));
    }
    const bool holds = CasePackageVerifier::allHold(checks);
    std::printf("%s\n", holds ? "the package holds" : "the package does NOT hold");
    return holds ? 0 : 1;
}
