/*
 * Builds a case's export package. It reads the case, its items, its history and its hold reason in
 * one locked pass. From these it makes per-item JSON records, photo files, an escaped HTML report,
 * a manifest listing the earlier files with their sizes and SHA-256s, the manifest's signature and
 * a SHA256SUMS file. All of them are streamed into a zip through libarchive, hashing the bytes as
 * they are written. Only after the archive is committed under its final name is the export
 * recorded in the case's history; if that recording fails, the archive is deleted again. The
 * anonymous-namespace helpers only format text for it.
 */
#include "CaseExporter.h"

#include "DelvixKeys.h"
#include "LogFacility.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QJsonDocument>
#include <QSaveFile>
#include <archive.h>
#include <archive_entry.h>
#include <memory>
#include <vector>

namespace {

// Name of the subfolder of the vault's folder that exportsFolder returns; every package lands
// there.
const QString EXPORTS_FOLDER = QStringLiteral("exports");
// Written as the manifest's "format" value so a reader can tell which package layout it holds.
const QString PACKAGE_FORMAT = QStringLiteral("delvix-case-package/1");

// One file of the package: its path under the archive's top folder and its bytes, kept in memory
// until the whole archive is streamed.
struct PackageFile
{
    QString path;
    QByteArray content;
};

// Lowercase hex SHA-256, the form used in the manifest's file list and in the SHA256SUMS lines.
QString sha256Hex(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// Picks a photo's file extension from its leading bytes: PNG and JPEG signatures get "png" and
// "jpg", anything else gets "bin", so an unrecognized image is still packaged.
QString imageExtension(const QByteArray& image)
{
    if (image.startsWith("\x89PNG")) {
        return QStringLiteral("png");
    }
    return image.startsWith("\xff\xd8") ? QStringLiteral("jpg") : QStringLiteral("bin");
}

// Formats milliseconds since the epoch as UTC ISO 8601 text with milliseconds; a value held in
// seconds must be multiplied by 1000 first, as the case's created time is.
QString timeText(qint64 milliseconds)
{
    return QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::UTC).toString(Qt::ISODateWithMs);
}

// Every case- or client-supplied value passes through this before entering the report, so text
// containing < or & shows as text instead of becoming markup.
QString html(const QString& text)
{
    return text.toHtmlEscaped();
}

// The item's attributes in the site's words, from what it was added with.
QString attributeWords(const AttributeVocabulary& vocabulary, const QJsonObject& added)
{
    // Gives the vocabulary's wording for one attribute, or an empty string when the item was added
    // without that key; empty parts are dropped below.
    const auto word = [&](const QString& attribute, const QString& key) {
        return added.contains(key) ? vocabulary.describe(attribute, added.value(key).toVariant()) : QString();
    };
    QStringList parts;
    const QString type = added.value(KEY_OBJ_TYPE).toString();
    // For a "Human" whose upper color reads "red" and who was added without a lower color, the
    // parts hold age, gender, "red top", an empty string and the accessories phrase; the empty one
    // is removed before joining.
    if (type == QLatin1String("Human")) {
        parts << word(QStringLiteral("Age"), KEY_OBJECT_AGE)
              << word(QStringLiteral("Gender"), KEY_OBJECT_GENDER);
        const QString upper = word(QStringLiteral("UpperColor"), KEY_OBJECT_UPPER_COLOR);
        const QString lower = word(QStringLiteral("LowerColor"), KEY_OBJECT_LOWER_COLOR);
        const QString carries = word(QStringLiteral("Accessories"), KEY_OBJECT_ACCESSORIES);
        parts << (upper.isEmpty() ? QString() : upper + QStringLiteral(" top"))
              << (lower.isEmpty() ? QString() : lower + QStringLiteral(" bottom"))
              << (carries.isEmpty() ? QString() : QStringLiteral("carries ") + carries);
    } else if (type == QLatin1String("Vehicle")) {
        // Color and type share one part joined by a space and trimmed, so with only a color "blue"
        // the part is "blue", and with neither it is empty and removed below.
        parts << QStringList{word(QStringLiteral("Color"), KEY_OBJECT_VEHICLE_COLOR),
                             word(QStringLiteral("Type"), KEY_OBJECT_VEHICLE_TYPE)}
                     .join(QLatin1Char(' '))
                     .trimmed();
        const QString plate = added.value(KEY_PLATE_NUMBER).toString();
        parts << (plate.isEmpty() ? QString() : QStringLiteral("plate ") + plate);
    }
    // Any other type, or an item whose parts are all empty, ends as "not recorded", so the report
    // never shows a blank attributes cell.
    parts.removeAll(QString());
    return parts.isEmpty() ? QStringLiteral("not recorded") : parts.join(QStringLiteral(", "));
}

// Draws the points as a polyline in a unit-square viewBox stretched to the box the style sets, so
// x and y between 0 and 1 span the whole drawing; no points gives a muted note instead of an empty
// picture.
QString trajectorySvg(const QJsonArray& points)
{
    QStringList coordinates;
    for (const QJsonValue& point : points) {
        const QJsonObject p = point.toObject();
        coordinates << QStringLiteral("%1,%2").arg(p.value(KEY_X).toDouble()).arg(p.value(KEY_Y).toDouble());
    }
    if (coordinates.isEmpty()) {
        return QStringLiteral("<span class=\"muted\">no trajectory</span>");
    }
    return QStringLiteral("<svg class=\"trajectory\" viewBox=\"0 0 1 1\" preserveAspectRatio=\"none\"><rect "
                          "width=\"1\" height=\"1\"/><polyline points=\"%1\"/></svg>")
        .arg(coordinates.join(QLatin1Char(' ')));
}

// Inlined into the report's <style> so report.html renders and prints with nothing outside the
// package; each item avoids page breaks inside it when printed.
const char* const REPORT_STYLE =
    "body{font:11pt/1.4 sans-serif;margin:2em;color:#111}h1{font-size:18pt}h2{font-size:14pt;border-bottom:"
    "1px solid #999}table{border-collapse:collapse;width:100%}td,th{border:1px solid #bbb;padding:3px 6px;"
    "text-align:left;vertical-align:top}.item{page-break-inside:avoid;break-inside:avoid;margin:1em 0;"
    "border:1px solid #bbb;padding:.6em}.photos img{max-height:180px;margin-right:.6em;border:1px solid #999}"
    ".trajectory{width:160px;height:90px}.trajectory rect{fill:#f4f4f4;stroke:#999;stroke-width:.01}"
    ".trajectory polyline{fill:none;stroke:#c00;stroke-width:.02}.muted{color:#666}.hash{font:8pt monospace;"
    "word-break:break-all}@media print{body{margin:0}a{color:inherit;text-decoration:none}}";

} // namespace

// Keeps references to the vault and the signer, so both must outlive the exporter; the vocabulary
// is moved in and owned.
CaseExporter::CaseExporter(CaseDatabase& database, const CaseSigner& signer, AttributeVocabulary vocabulary)
    : m_database(database)
    , m_signer(signer)
    , m_vocabulary(std::move(vocabulary))
{}

// Empty when the vault has no folder path, which exportCase reports as the exports folder not
// being available.
QString CaseExporter::exportsFolder(const CaseDatabase& database)
{
    return database.folderPath().isEmpty() ? QString() : QDir(database.folderPath()).filePath(EXPORTS_FOLDER);
}

CaseExporter::Result CaseExporter::exportCase(int caseId, const CaseActor& actor)
{
    Result result;
    // Refused before anything is read, so a vault without a signing key never yields an unsigned
    // package; the status stays kFailed.
    if (!m_signer.isValid()) {
        result.error = QStringLiteral("the vault has no signing key");
        return result;
    }
    // One consistent reading of the case; the archive is written without holding the vault.
    QVariantMap info;
    QVariantList items;
    QJsonArray history;
    QString holdReason;
    {
        // The returned object lives until the closing brace, so the four reads share one hold of
        // the vault and see the same state of the case.
        const auto sequence = m_database.lockSequence();
        info = m_database.getCaseInfoMap(caseId);
        items = m_database.getCaseItemList(caseId);
        history = m_database.getCaseHistory(caseId);
        holdReason = m_database.holdReason(caseId);
    }
    // An empty info map counts as an unknown case and is reported as kNotFound rather than as a
    // failure.
    if (info.isEmpty()) {
        result.status = Status::kNotFound;
        result.error = QStringLiteral("case %1 does not exist").arg(caseId);
        return result;
    }
    // One timestamp serves the name, the report, the manifest and every entry's mtime, so they all
    // agree. For example, case 7 gets the base "case-7-" plus the UTC stamp, which is also the
    // archive's top folder.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QString stamp =
        QDateTime::fromMSecsSinceEpoch(now, Qt::UTC).toString(QStringLiteral("yyyyMMdd-hhmmsszzz"));
    const QString base = QStringLiteral("case-%1-%2").arg(caseId).arg(stamp);

    // What each item was added with (its attributes), from the history.
    QHash<int, QJsonObject> added;
    // A later itemAdded entry for the same id replaces an earlier one. An item with no such entry
    // gets an empty object, which yields empty attributes and the words "not recorded".
    for (const QJsonValue& value : history) {
        const QJsonObject entry = value.toObject();
        if (entry.value(QStringLiteral("action")).toString() == QLatin1String("itemAdded")) {
            const QJsonObject details = entry.value(QStringLiteral("details")).toObject();
            added.insert(details.value(KEY_ID).toInt(), details);
        }
    }

    std::vector<PackageFile> files;
    QJsonArray itemRecords, bookmarks;
    QString itemsHtml;
    for (const QVariant& element : items) {
        const QVariantMap item = element.toMap();
        const int itemId = item.value(KEY_ID).toInt();
        const QJsonObject attributes = added.value(itemId);
        // Image fields are stripped from the JSON record; photos travel as separate files instead,
        // and only when allowed.
        QJsonObject record = QJsonObject::fromVariantMap(item);
        record.remove(KEY_OBJ_IMAGE);
        record.remove(KEY_FACE_IMAGE);
        record.remove(KEY_PREVIEW_IMAGE);
        QJsonObject recordAttributes;
        // Only keys starting with "object", the type key and the plate key are copied into the
        // record's attributes; the other details of the itemAdded entry stay out.
        for (auto it = attributes.begin(); it != attributes.end(); ++it) {
            if (it.key().startsWith(QLatin1String("object")) || it.key() == KEY_OBJ_TYPE ||
                it.key() == KEY_PLATE_NUMBER) {
                recordAttributes.insert(it.key(), it.value());
            }
        }
        const QString words = attributeWords(m_vocabulary, attributes);
        record.insert(QStringLiteral("attributes"), recordAttributes);
        record.insert(QStringLiteral("attributesInWords"), words);
        QJsonArray photos;
        QString photosHtml;
        // Adds a photo only if its base64 value decodes to bytes and the item's report flag for it
        // is set. For example, item 12 with a PNG object image adds "photos/item-12-object.png" to
        // the files, to the record's photos and as an <img> in the report.
        const auto addPhoto = [&](const QString& key, const QString& flag, const QString& kind) {
            const QByteArray image = QByteArray::fromBase64(item.value(key).toString().toLatin1());
            if (image.isEmpty() || !item.value(flag).toBool()) {
                return;
            }
            const QString path =
                QStringLiteral("photos/item-%1-%2.%3").arg(itemId).arg(kind, imageExtension(image));
            files.push_back({path, image});
            photos.append(path);
            photosHtml +=
                QStringLiteral("<img src=\"%1\" alt=\"%2 photo of item %3\">").arg(path, kind).arg(itemId);
        };
        addPhoto(KEY_OBJ_IMAGE, KEY_SHOW_OBJECT_PHOTO_ON_REPORT, QStringLiteral("object"));
        addPhoto(KEY_FACE_IMAGE, KEY_SHOW_FACE_PHOTO_ON_REPORT, QStringLiteral("face"));
        record.insert(QStringLiteral("photos"), photos);
        const QString itemPath = QStringLiteral("items/item-%1.json").arg(itemId);
        // Each record is written both as its own file and into the manifest's items array below.
        files.push_back({itemPath, QJsonDocument(record).toJson()});
        itemRecords.append(record);
        // Only items with a non-empty bookmark id get an entry in the manifest's bookmarks.
        if (!item.value(KEY_BOOKMARK_ID).toString().isEmpty()) {
            bookmarks.append(QJsonObject{{QStringLiteral("itemId"), itemId},
                                         {KEY_BOOKMARK_ID, item.value(KEY_BOOKMARK_ID).toString()},
                                         {KEY_NODE_ID, item.value(KEY_NODE_ID).toString()},
                                         {KEY_START_TIMESTAMP, item.value(KEY_START_TIMESTAMP).toLongLong()},
                                         {KEY_END_TIMESTAMP, item.value(KEY_END_TIMESTAMP).toLongLong()}});
        }
        // After %1 takes the item id, the multi-string arg fills %2 to %9 in one pass, so a %
        // sequence inside escaped user text is not taken as a marker.
        itemsHtml +=
            QStringLiteral("<div class=\"item\"><h3>Item %1</h3><table>"
                           "<tr><th>Camera</th><td>%2</td><th>Location</th><td>%3</td></tr>"
                           "<tr><th>From</th><td>%4</td><th>To</th><td>%5</td></tr>"
                           "<tr><th>Attributes</th><td colspan=\"3\">%6</td></tr>"
                           "<tr><th>Comment</th><td colspan=\"3\">%7</td></tr>"
                           "<tr><th>Bookmark</th><td>%8</td><th>Trajectory</th><td>%9</td></tr></table>")
                .arg(itemId)
                .arg(html(item.value(KEY_NODE_ID).toString()), html(item.value(KEY_LOC_ID).toString()),
                     timeText(item.value(KEY_START_TIMESTAMP).toLongLong()),
                     timeText(item.value(KEY_END_TIMESTAMP).toLongLong()), html(words),
                     html(item.value(KEY_COMMENT).toString()), html(item.value(KEY_BOOKMARK_ID).toString()),
                     trajectorySvg(QJsonValue::fromVariant(item.value(KEY_TRAJECTORY)).toArray())) +
            QStringLiteral("<div class=\"photos\">%1</div></div>").arg(photosHtml);
    }

    QString historyHtml;
    // One row per history entry in stored order, with its details as compact JSON and its hash
    // printed, so rows can be compared with the manifest's history.
    for (const QJsonValue& value : history) {
        const QJsonObject entry = value.toObject();
        historyHtml +=
            QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td><td>%4</td><td>%5</td><td>%6"
                           "<div class=\"hash\">%7</div></td></tr>")
                .arg(entry.value(QStringLiteral("seq")).toInteger())
                .arg(timeText(entry.value(QStringLiteral("time")).toInteger()),
                     html(entry.value(QStringLiteral("client")).toString()),
                     html(entry.value(QStringLiteral("command")).toString()),
                     html(entry.value(QStringLiteral("action")).toString()),
                     html(QString::fromUtf8(QJsonDocument(entry.value(QStringLiteral("details")).toObject())
                                                .toJson(QJsonDocument::Compact))),
                     entry.value(QStringLiteral("hash")).toString());
    }
    // After %1 takes the case id, the multi-string arg fills %2 to %10 in order, putting the case
    // number into both %3 markers. The created time is held in seconds, so it is multiplied by
    // 1000 for timeText.
    const QString report =
        QStringLiteral("<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Case %1</title>"
                       "<style>%2</style></head><body><h1>Case %3: %4</h1><table>"
                       "<tr><th>Number</th><td>%3</td><th>Reporter</th><td>%5</td></tr>"
                       "<tr><th>Description</th><td colspan=\"3\">%6</td></tr>"
                       "<tr><th>Created</th><td>%7</td><th>Hold</th><td>%8</td></tr>"
                       "<tr><th>Exported</th><td>%9</td><th>By</th><td>%10</td></tr></table>")
            .arg(caseId)
            .arg(QString::fromLatin1(REPORT_STYLE), html(info.value(KEY_CASE_NUMBER).toString()),
                 html(info.value(KEY_CASE_NAME).toString()), html(info.value(KEY_REPORTER).toString()),
                 html(info.value(KEY_DESCRIPTION).toString()),
                 timeText(info.value(KEY_CREATED_TIME).toLongLong() * 1000),
                 holdReason.isNull() ? QStringLiteral("not held")
                                     : QStringLiteral("held: ") + html(holdReason),
                 timeText(now), html(actor.client)) +
        QStringLiteral(
            "<h2>Items (%1)</h2>%2<h2>History</h2><table><tr><th>#</th><th>Time (UTC)</th>"
            "<th>Client</th><th>Command</th><th>Action</th><th>Details and hash</th></tr>%3</table>"
            "<p class=\"muted\">Signed with the Ed25519 key %4. Check with <code>sha256sum -c "
            "SHA256SUMS</code> in this folder, or <code>delvix-host verify</code> on the archive."
            "</p></body></html>\n")
            .arg(items.size())
            .arg(itemsHtml, historyHtml, m_signer.publicKeyHex());
    files.push_back({QStringLiteral("report.html"), report.toUtf8()});
    files.push_back({QStringLiteral("public-key.txt"), m_signer.publicKeyHex().toLatin1() + '\n'});

    // The list covers only the files pushed so far: photos, item records, the report and the
    // public key. The manifest cannot list itself, its signature or SHA256SUMS.
    QJsonArray fileList;
    for (const PackageFile& file : files) {
        fileList.append(QJsonObject{{QStringLiteral("path"), file.path},
                                    {QStringLiteral("size"), qint64(file.content.size())},
                                    {QStringLiteral("sha256"), sha256Hex(file.content)}});
    }
    // The cover image is dropped from the case record and the hold state is added. A null reason
    // means not held; any other reason, even an empty one, means held, as in the report.
    QJsonObject caseRecord = QJsonObject::fromVariantMap(info);
    caseRecord.remove(KEY_COVER_IMAGE);
    caseRecord.insert(KEY_HELD, !holdReason.isNull());
    caseRecord.insert(KEY_HOLD_REASON, holdReason);
    const QJsonObject manifest{{QStringLiteral("format"), PACKAGE_FORMAT},
                               {QStringLiteral("case"), caseRecord},
                               {QStringLiteral("items"), itemRecords},
                               {QStringLiteral("bookmarks"), bookmarks},
                               {KEY_HISTORY, history},
                               {QStringLiteral("exportedAt"), timeText(now)},
                               {QStringLiteral("exportedBy"), actor.client},
                               {QStringLiteral("publicKey"), m_signer.publicKeyHex()},
                               {QStringLiteral("files"), fileList}};
    // The signature covers these exact bytes, so manifest.json is stored as serialized here and
    // not re-encoded.
    const QByteArray manifestText = QJsonDocument(manifest).toJson();
    files.push_back({QStringLiteral("manifest.json"), manifestText});
    files.push_back({QStringLiteral("manifest.sig"), m_signer.sign(manifestText).toLatin1() + '\n'});
    // Lines take the two-space form that sha256sum -c reads, with paths relative to the top
    // folder. They cover every file, including the manifest and its signature, but not SHA256SUMS
    // itself.
    QByteArray sums;
    for (const PackageFile& file : files) {
        sums += sha256Hex(file.content).toLatin1() + "  " + file.path.toUtf8() + '\n';
    }
    files.push_back({QStringLiteral("SHA256SUMS"), sums});

    // The archive, streamed into a file that takes its name only once it is complete and synced.
    const QString folder = exportsFolder(m_database);
    // Fails with kFailed when the vault has no folder or the folder cannot be created; nothing has
    // been written yet.
    if (folder.isEmpty() || !QDir().mkpath(folder)) {
        result.error = QStringLiteral("the exports folder cannot be made");
        return result;
    }
    const QString name = base + QStringLiteral(".zip");
    // QSaveFile writes to a temporary file and only commit() gives it this name, so a failed
    // export leaves nothing under the final name.
    QSaveFile output(QDir(folder).filePath(name));
    // Unbuffered: libarchive writes whole blocks, and every write error (a full disk) then shows
    // where it happens instead of in a flush that commit() may not report.
    if (!output.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        result.error = QStringLiteral("cannot write in the exports folder: ") + output.errorString();
        return result;
    }
    // The digest and the byte count are taken over the exact bytes handed to the file, giving the
    // archive's SHA-256 and size without reading it back.
    QCryptographicHash digest(QCryptographicHash::Sha256);
    struct Sink
    {
        QSaveFile* file;
        QCryptographicHash* digest;
        qint64 size;
    } sink{&output, &digest, 0};
    const std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(),
                                                                         archive_write_free);
    archive_write_set_format_zip(writer.get());
    // Keeps libarchive from padding the final block, so the zip ends at its last real byte and the
    // streamed size and hash match the file.
    archive_write_set_bytes_in_last_block(writer.get(), 1);
    // Capture-less, so it converts to the plain callback pointer libarchive takes; its state
    // arrives through the Sink pointer given to archive_write_open.
    const auto write = [](archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
        auto* target = static_cast<Sink*>(data);
        const QByteArrayView bytes(static_cast<const char*>(buffer), qsizetype(length));
        // A short write is no error yet: the next one for the rest says why (a full disk), and
        // the file then holds the reason that the reply and the log give.
        for (qsizetype done = 0; done < bytes.size();) {
            const qint64 step = target->file->write(bytes.data() + done, bytes.size() - done);
            if (step <= 0) {
                // A write that makes no progress returns -1, which libarchive reports as a failure
                // of the call that was writing.
                return -1;
            }
            done += qsizetype(step);
        }
        // Hashed only after all of the chunk is written, so on success the digest matches what the
        // file holds.
        target->digest->addData(bytes);
        target->size += bytes.size();
        return la_ssize_t(length);
    };
    // Once any step fails, the loop stops adding entries; the close below still runs.
    bool written = archive_write_open(writer.get(), &sink, nullptr, write, nullptr) == ARCHIVE_OK;
    for (const PackageFile& file : files) {
        if (!written) {
            break;
        }
        const std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                                  archive_entry_free);
        // Each entry sits under the base folder, as in "<base>/report.html", with mode 0644, its
        // exact size and the export time in seconds as its mtime.
        archive_entry_set_pathname_utf8(entry.get(),
                                        (base + QLatin1Char('/') + file.path).toUtf8().constData());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        archive_entry_set_size(entry.get(), file.content.size());
        archive_entry_set_mtime(entry.get(), now / 1000, 0);
        // An entry counts as written only if its header succeeds and libarchive accepts all of its
        // bytes in one call.
        written = archive_write_header(writer.get(), entry.get()) == ARCHIVE_OK &&
                  archive_write_data(writer.get(), file.content.constData(), size_t(file.content.size())) ==
                      la_ssize_t(file.content.size());
    }
    // The close comes first in the expression so it always runs and writes the zip's central
    // directory, even after an earlier failure.
    written = archive_write_close(writer.get()) == ARCHIVE_OK && written;
    // Any failure discards the temporary file. The reason given prefers the file's own error, such
    // as a full disk, and otherwise takes libarchive's message.
    if (!written || output.error() != QFileDevice::NoError || !output.commit()) {
        const QString why = output.error() != QFileDevice::NoError
                                ? output.errorString()
                                : QString::fromUtf8(archive_error_string(writer.get()));
        output.cancelWriting();
        result.error = QStringLiteral("the package could not be written: ") + why;
        DELVIX_LOG(LogFacility::LevelError, "%s, case %d: %s", "CaseExporter::exportCase", caseId,
                   qPrintable(result.error));
        return result;
    }
    result.name = name;
    // Size and hash come from the sink, that is, from the bytes actually committed.
    result.size = sink.size;
    result.sha256 = QString::fromLatin1(digest.result().toHex());
    // The returned object is kept for the rest of the method, across recordExport.
    const auto sequence = m_database.actAs(actor);
    // The history records the name, size and SHA-256, so the package can later be matched to its
    // entry; on failure the status stays kFailed.
    if (!m_database.recordExport(caseId, {{QStringLiteral("name"), name},
                                          {QStringLiteral("size"), result.size},
                                          {QStringLiteral("sha256"), result.sha256}})) {
        // A package the history does not know of would be evidence nobody can account for.
        QFile::remove(QDir(folder).filePath(name));
        result.error = QStringLiteral("the export could not be recorded in the case's history");
        return result;
    }
    result.status = Status::kDone;
    return result;
}
