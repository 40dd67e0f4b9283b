/*
 * Reads a zip case package into a map from path to content and runs an ordered series of named
 * pass/fail checks over that map. verify calls readArchive and, when it yields files, adds the
 * results of verifyFiles. verifyFiles parses manifest.json once and hands the manifest and the map
 * to five checks in this fixed order: files, SHA256SUMS, items, history and signature. Each check
 * stops at its first mismatch and reports it as the check's detail. Nothing is kept between calls.
 * allHold reduces the list to one verdict.
 */
#include "CasePackageVerifier.h"

#include "CaseHistory.h"
#include "CaseSigner.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <archive.h>
#include <archive_entry.h>
#include <memory>

namespace {

// checkFiles counts MANIFEST, SIGNATURE and SUMS as listed even though the manifest's file list
// does not name them. PUBLIC_KEY gets no such exemption, so the manifest must list it.
const QString MANIFEST = QStringLiteral("manifest.json");
const QString SIGNATURE = QStringLiteral("manifest.sig");
const QString SUMS = QStringLiteral("SHA256SUMS");
const QString PUBLIC_KEY = QStringLiteral("public-key.txt");

// toHex gives lowercase hex. The manifest and SHA256SUMS comparisons below are exact string
// compares, so a hash stored in uppercase would not match.
QString sha256Hex(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

CasePackageVerifier::Check passed(const QString& name, const QString& detail)
{
    return {name, true, detail};
}

CasePackageVerifier::Check failed(const QString& name, const QString& detail)
{
    return {name, false, detail};
}

// Checks in both directions. First, every file the manifest lists must exist in the package with
// the same size and SHA-256. Second, every file in the package must be either listed or one of the
// three preset names. An entry with no "path" looks up the empty path and fails as missing.
CasePackageVerifier::Check checkFiles(const QMap<QString, QByteArray>& files, const QJsonArray& listed)
{
    const QString name = QStringLiteral("files");
    QSet<QString> seen{MANIFEST, SIGNATURE, SUMS};
    for (const QJsonValue& value : listed) {
        const QJsonObject file = value.toObject();
        const QString path = file.value(QStringLiteral("path")).toString();
        seen.insert(path);
        const auto found = files.constFind(path);
        if (found == files.constEnd()) {
            return failed(name, path + QStringLiteral(": in the manifest, missing from the package"));
        }
        // toInteger gives 0 when "size" is absent or not an integer, so such an entry passes only
        // for an empty file.
        if (found->size() != file.value(QStringLiteral("size")).toInteger()) {
            return failed(name, path + QStringLiteral(": size differs from the manifest"));
        }
        if (sha256Hex(*found) != file.value(QStringLiteral("sha256")).toString()) {
            return failed(name, path + QStringLiteral(": SHA-256 differs from the manifest"));
        }
    }
    // This reverse pass catches files added to the package after the manifest was written.
    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
        if (!seen.contains(it.key())) {
            return failed(name, it.key() + QStringLiteral(": in the package, not in the manifest"));
        }
    }
    return passed(name, QStringLiteral("%1 files match the manifest's sizes and SHA-256").arg(listed.size()));
}

// Each nonempty line is taken as 64 hash characters, then two separator characters, then the path
// from offset 66, which is the layout sha256sum writes. For example, a 64-character hash followed
// by "  items/item-1.json" gives the path "items/item-1.json".
CasePackageVerifier::Check checkSums(const QMap<QString, QByteArray>& files)
{
    const QString name = QStringLiteral("SHA256SUMS");
    QSet<QString> listed;
    // A package without SHA256SUMS yields one empty line, which is skipped. The reverse pass below
    // then fails on the first other file.
    for (const QByteArray& line : files.value(SUMS).split('\n')) {
        if (line.isEmpty()) {
            continue;
        }
        const QString hash = QString::fromLatin1(line.left(64));
        const QString path = QString::fromUtf8(line.mid(66));
        listed.insert(path);
        if (!files.contains(path)) {
            return failed(name, path + QStringLiteral(": listed, missing from the package"));
        }
        if (sha256Hex(files.value(path)) != hash) {
            return failed(name, path + QStringLiteral(": SHA-256 differs from SHA256SUMS"));
        }
    }
    // SHA256SUMS cannot list its own hash, so it is the only file excused here.
    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
        if (it.key() != SUMS && !listed.contains(it.key())) {
            return failed(name, it.key() + QStringLiteral(": not listed in SHA256SUMS"));
        }
    }
    return passed(name, QStringLiteral("%1 files match").arg(listed.size()));
}

// For each manifest item, the file named after its "id" must parse to a JSON object equal to that
// item. For example, id 7 maps to "items/item-7.json". A missing or unparsable file yields an
// empty object, which fails against any nonempty item.
CasePackageVerifier::Check checkItems(const QMap<QString, QByteArray>& files, const QJsonArray& items)
{
    const QString name = QStringLiteral("items");
    for (const QJsonValue& value : items) {
        const QJsonObject item = value.toObject();
        const QString path =
            QStringLiteral("items/item-%1.json").arg(item.value(QStringLiteral("id")).toInt());
        if (QJsonDocument::fromJson(files.value(path)).object() != item) {
            return failed(name, path + QStringLiteral(": differs from the manifest's item"));
        }
    }
    return passed(name, QStringLiteral("%1 item files agree with the manifest").arg(items.size()));
}

// The history must be nonempty and every entry's caseId must equal the case's caseId. Only then
// does CaseHistory::checkChain run, and its first-break text becomes the detail. A manifest
// without a case id reads as 0.
CasePackageVerifier::Check checkHistory(const QJsonObject& manifest)
{
    const QString name = QStringLiteral("history");
    const QJsonArray history = manifest.value(QStringLiteral("history")).toArray();
    const int caseId =
        manifest.value(QStringLiteral("case")).toObject().value(QStringLiteral("caseId")).toInt();
    if (history.isEmpty()) {
        return failed(name, QStringLiteral("the manifest holds no history"));
    }
    for (const QJsonValue& entry : history) {
        if (entry.toObject().value(QStringLiteral("caseId")).toInt() != caseId) {
            return failed(name, QStringLiteral("entry %1 belongs to another case")
                                    .arg(entry.toObject().value(QStringLiteral("seq")).toInteger()));
        }
    }
    const QString broken = CaseHistory::checkChain(history);
    return broken.isEmpty() ? passed(name, QStringLiteral("%1 entries, chain unbroken").arg(history.size()))
                            : failed(name, broken);
}

// The order is fixed. First, public-key.txt must equal the manifest's "publicKey" exactly. Next,
// manifest.sig must verify over the raw bytes of manifest.json. Last comes the optional trusted
// key. Because the signed manifest carries every listed file's size and hash, a pass here together
// with a passing files check ties those contents to the key.
CasePackageVerifier::Check checkSignature(const QMap<QString, QByteArray>& files, const QJsonObject& manifest,
                                          const QString& trustedKeyHex)
{
    const QString name = QStringLiteral("signature");
    const QString key = QString::fromLatin1(files.value(PUBLIC_KEY).trimmed());
    if (key != manifest.value(QStringLiteral("publicKey")).toString()) {
        return failed(name, PUBLIC_KEY + QStringLiteral(" differs from the key the manifest names"));
    }
    if (!CaseSigner::verify(files.value(MANIFEST), QString::fromLatin1(files.value(SIGNATURE).trimmed()),
                            key)) {
        return failed(name, QStringLiteral("manifest.json is not signed by key ") + key);
    }
    // The trusted key is trimmed and compared case-insensitively. With no trusted key given, any
    // key that signed the manifest passes this step.
    if (!trustedKeyHex.isEmpty() && trustedKeyHex.trimmed().compare(key, Qt::CaseInsensitive) != 0) {
        return failed(name, QStringLiteral("signed by key %1, not by the trusted key").arg(key));
    }
    return passed(name, QStringLiteral("Ed25519 over manifest.json by key %1%2")
                            .arg(key, trustedKeyHex.isEmpty() ? QString() : QStringLiteral(" (trusted)")));
}

} // namespace

// The two prefixes are the same width, so the names line up in a column.
QString CasePackageVerifier::Check::line() const
{
    return (ok ? QStringLiteral("ok    ") : QStringLiteral("FAIL  ")) + name + QStringLiteral(": ") + detail;
}

// Only the zip format is enabled. Every entry is read fully into memory, and the first path
// component is stripped from its name. For example, "case-12/items/item-3.json" becomes the key
// "items/item-3.json" with folder "case-12". Any bad entry empties the whole result.
QMap<QString, QByteArray> CasePackageVerifier::readArchive(const QString& path, QString* error)
{
    QMap<QString, QByteArray> files;
    const std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(),
                                                                        archive_read_free);
    archive_read_support_format_zip(reader.get());
    // The last argument is libarchive's read block size, 64 KiB.
    if (archive_read_open_filename(reader.get(), path.toLocal8Bit().constData(), 64 * 1024) != ARCHIVE_OK) {
        *error = QString::fromUtf8(archive_error_string(reader.get()));
        return {};
    }
    QString folder;
    archive_entry* entry = nullptr;
    int status = ARCHIVE_OK;
    while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
        const QString name = QString::fromUtf8(archive_entry_pathname_utf8(entry));
        const qsizetype slash = name.indexOf(QLatin1Char('/'));
        // The read fails on a name with no slash or a leading slash (slash <= 0), on a name in a
        // different top-level folder from the first entry, or on any name containing "..", even
        // inside a name such as "a..b".
        if (slash <= 0 || (!folder.isEmpty() && name.left(slash) != folder) ||
            name.contains(QLatin1String(".."))) {
            *error = name + QStringLiteral(": outside the package's one folder");
            return {};
        }
        // The first entry fixes the folder. Later entries reach this line only when they match it,
        // so reassigning is harmless.
        folder = name.left(slash);
        // The buffer is sized from the size the header declares. A read that returns fewer bytes
        // fails the whole archive.
        QByteArray content(qsizetype(archive_entry_size(entry)), '\0');
        if (archive_read_data(reader.get(), content.data(), size_t(content.size())) !=
            la_ssize_t(content.size())) {
            *error = name + QStringLiteral(": ") + QString::fromUtf8(archive_error_string(reader.get()));
            return {};
        }
        // QMap::insert replaces, so a name repeated in the archive keeps the content of its last
        // entry.
        files.insert(name.mid(slash + 1), content);
    }
    // The loop stops on any status other than ARCHIVE_OK, and only ARCHIVE_EOF counts as a clean
    // end. A zip with no entries is reported as "no files".
    if (status != ARCHIVE_EOF || files.isEmpty()) {
        *error = files.isEmpty() ? QStringLiteral("no files")
                                 : QString::fromUtf8(archive_error_string(reader.get()));
        return {};
    }
    return files;
}

// readArchive returns an empty map on every failure, so emptiness is the failure test. In that
// case the list holds just one failing "archive" check.
QList<CasePackageVerifier::Check> CasePackageVerifier::verify(const QString& path,
                                                              const QString& trustedKeyHex)
{
    QString error;
    const QMap<QString, QByteArray> files = readArchive(path, &error);
    if (files.isEmpty()) {
        return {failed(QStringLiteral("archive"), path + QStringLiteral(": ") + error)};
    }
    QList<Check> checks{passed(QStringLiteral("archive"), QStringLiteral("%1 files read").arg(files.size()))};
    checks += verifyFiles(files, trustedKeyHex);
    return checks;
}

// A missing manifest.json gives an empty byte array, which fails to parse, so the list holds only
// the failing "manifest" check. Otherwise the "manifest" entry always passes and just reports the
// case id, export time and exporter. All five checks then run regardless of each other's results.
QList<CasePackageVerifier::Check> CasePackageVerifier::verifyFiles(const QMap<QString, QByteArray>& files,
                                                                   const QString& trustedKeyHex)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(files.value(MANIFEST), &parseError);
    if (!document.isObject()) {
        return {failed(QStringLiteral("manifest"),
                       MANIFEST + QStringLiteral(" missing or not JSON: ") + parseError.errorString())};
    }
    const QJsonObject manifest = document.object();
    return {
        passed(
            QStringLiteral("manifest"),
            QStringLiteral("case %1, exported %2 by %3")
                .arg(
                    manifest.value(QStringLiteral("case")).toObject().value(QStringLiteral("caseId")).toInt())
                .arg(manifest.value(QStringLiteral("exportedAt")).toString(),
                     manifest.value(QStringLiteral("exportedBy")).toString())),
        checkFiles(files, manifest.value(QStringLiteral("files")).toArray()),
        checkSums(files),
        checkItems(files, manifest.value(QStringLiteral("items")).toArray()),
        checkHistory(manifest),
        checkSignature(files, manifest, trustedKeyHex)};
}

// An empty list counts as not holding, so running no checks never reads as success.
bool CasePackageVerifier::allHold(const QList<Check>& checks)
{
    for (const Check& check : checks) {
        if (!check.ok) {
            return false;
        }
    }
    return !checks.isEmpty();
}
