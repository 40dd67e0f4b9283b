/*
 * Keeps a per-case, append-only history in the CaseHistory table, with each entry chained to the
 * one before it by hash. append reads the case's last seq and hash, builds the entry as a JSON
 * object, hashes it with entryHash and inserts the row. read rebuilds the same JSON objects from
 * the rows, so entryHash over a read entry reproduces the stored hash, and checkChain walks those
 * entries from the first. prepare must run before the others: it creates the table and gives each
 * case without history a starting entry.
 */
#include "CaseHistory.h"

#include "LogFacility.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>

namespace {

const QString HISTORY_TABLE = QStringLiteral("CaseHistory");
// UNIQUE (caseId, seq) makes a second insert with the same next seq fail instead of forking a
// case's chain.
const QString SQL_CREATE_HISTORY = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS CaseHistory (id INTEGER PRIMARY KEY AUTOINCREMENT, caseId INTEGER NOT NULL, "
    "seq INTEGER NOT NULL, time INTEGER NOT NULL, client TEXT, command TEXT, action TEXT NOT NULL, "
    "details TEXT NOT NULL, prevHash TEXT NOT NULL, hash TEXT NOT NULL, UNIQUE (caseId, seq))");
// Cases with no entry at all; prepare gives each of them a starting entry.
const QString SQL_CASES_WITHOUT_HISTORY =
    QStringLiteral("SELECT id FROM \"Case\" WHERE id NOT IN (SELECT DISTINCT caseId FROM CaseHistory)");
const QString SQL_LAST_ENTRY =
    QStringLiteral("SELECT seq, hash FROM CaseHistory WHERE caseId = ? ORDER BY seq DESC LIMIT 1");
const QString SQL_INSERT_ENTRY = QStringLiteral(
    "INSERT INTO CaseHistory (caseId, seq, time, client, command, action, details, prevHash, hash) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
const QString SQL_SELECT_ENTRIES =
    QStringLiteral("SELECT seq, time, client, command, action, details, prevHash, hash FROM CaseHistory "
                   "WHERE caseId = ? ORDER BY seq");
// The first entry of a case links to this.
const QString GENESIS_HASH = QString(64, QLatin1Char('0'));

// Prepares the statement, binds the values positionally in order and executes it. If preparing or
// executing fails, it logs the driver's error text and returns false; on success the query is left
// on its result for reading.
bool run(QSqlQuery& query, const QString& statement, const QVariantList& values)
{
    if (!query.prepare(statement)) {
        DELVIX_LOG(LogFacility::LevelError, "%s, prepare failed: %s", "CaseHistory",
                   qPrintable(query.lastError().text()));
        return false;
    }
    for (const QVariant& value : values) {
        query.addBindValue(value);
    }
    if (!query.exec()) {
        DELVIX_LOG(LogFacility::LevelError, "%s, statement failed: %s", "CaseHistory",
                   qPrintable(query.lastError().text()));
        return false;
    }
    return true;
}

} // namespace

bool CaseHistory::prepare(QSqlDatabase& database)
{
    QSqlQuery create(database);
    if (!run(create, SQL_CREATE_HISTORY, {})) {
        return false;
    }
    QSqlQuery missing(database);
    if (!run(missing, SQL_CASES_WITHOUT_HISTORY, {})) {
        return false;
    }
    QList<int> cases;
    while (missing.next()) {
        cases.append(missing.value(0).toInt());
    }
    if (cases.isEmpty()) {
        return true;
    }
    // All starting entries go in one transaction, so a failure partway rolls every one of them
    // back.
    database.transaction();
    const QJsonObject details{
        {QStringLiteral("note"), QStringLiteral("the case existed before its history was kept; changes made "
                                                "before this entry are not recorded")}};
    for (const int caseId : cases) {
        // The starting entries are attributed to the client "vault" with no command.
        if (!append(database, caseId, CaseActor{QStringLiteral("vault"), QString()},
                    QStringLiteral("historyStarted"), details)) {
            database.rollback();
            return false;
        }
    }
    return database.commit();
}

bool CaseHistory::append(QSqlDatabase& database, int caseId, const CaseActor& actor, const QString& action,
                         const QJsonObject& details)
{
    // Continues from the last entry. A last entry with seq 4 gives seq 5, with that entry's hash
    // as prevHash; a case with no entries starts at seq 1 and links to GENESIS_HASH.
    QSqlQuery last(database);
    last.setForwardOnly(true);
    if (!run(last, SQL_LAST_ENTRY, {caseId})) {
        return false;
    }
    const bool hasLast = last.next();
    // The hashed object has the same fields that read() rebuilds, including caseId, so a row moved
    // to another case no longer matches its hash.
    QJsonObject entry{{QStringLiteral("seq"), hasLast ? last.value(0).toLongLong() + 1 : 1},
                      {QStringLiteral("caseId"), caseId},
                      {QStringLiteral("time"), QDateTime::currentMSecsSinceEpoch()},
                      {QStringLiteral("client"), actor.client},
                      {QStringLiteral("command"), actor.command},
                      {QStringLiteral("action"), action},
                      {QStringLiteral("details"), details},
                      {QStringLiteral("prevHash"), hasLast ? last.value(1).toString() : GENESIS_HASH}};
    const QString hash = entryHash(entry);
    QSqlQuery insert(database);
    // Details are stored as compact JSON text, and seq, time and prevHash are bound from the entry
    // itself, so the row holds what was hashed.
    return run(insert, SQL_INSERT_ENTRY,
               {caseId, entry.value(QStringLiteral("seq")).toInteger(),
                entry.value(QStringLiteral("time")).toInteger(), actor.client, actor.command, action,
                QString::fromUtf8(QJsonDocument(details).toJson(QJsonDocument::Compact)),
                entry.value(QStringLiteral("prevHash")).toString(), hash});
}

QJsonArray CaseHistory::read(QSqlDatabase& database, int caseId)
{
    QSqlQuery query(database);
    QJsonArray entries;
    // A failed query returns an empty array, the same as a case with no entries.
    if (!run(query, SQL_SELECT_ENTRIES, {caseId})) {
        return entries;
    }
    while (query.next()) {
        // caseId comes from the argument rather than the row, and details are parsed back into an
        // object, so entryHash sees the same content that append hashed.
        entries.append(QJsonObject{
            {QStringLiteral("seq"), query.value(0).toLongLong()},
            {QStringLiteral("caseId"), caseId},
            {QStringLiteral("time"), query.value(1).toLongLong()},
            {QStringLiteral("client"), query.value(2).toString()},
            {QStringLiteral("command"), query.value(3).toString()},
            {QStringLiteral("action"), query.value(4).toString()},
            {QStringLiteral("details"), QJsonDocument::fromJson(query.value(5).toByteArray()).object()},
            {QStringLiteral("prevHash"), query.value(6).toString()},
            {QStringLiteral("hash"), query.value(7).toString()}});
    }
    return entries;
}

QString CaseHistory::entryHash(const QJsonObject& entry)
{
    // The hash field is left out, so an entry read back with its hash can be rehashed and
    // compared.
    QJsonObject content = entry;
    content.remove(QStringLiteral("hash"));
    // QJsonObject keeps its keys sorted, so the compact text is the same wherever it is rebuilt.
    return QString::fromLatin1(QCryptographicHash::hash(QJsonDocument(content).toJson(QJsonDocument::Compact),
                                                        QCryptographicHash::Sha256)
                                   .toHex());
}

QString CaseHistory::checkChain(const QJsonArray& entries)
{
    // Walks the entries in order and returns the first problem in words, or a null string when the
    // chain holds; an empty array passes. For example, seqs 1, 2, 4 stop at the third entry with
    // "entry 3 is missing (found 4 in its place)".
    QString previous = GENESIS_HASH;
    qint64 expectedSeq = 1;
    for (const QJsonValue& value : entries) {
        const QJsonObject entry = value.toObject();
        const qint64 seq = entry.value(QStringLiteral("seq")).toInteger();
        const QString where = QStringLiteral("entry %1").arg(seq);
        if (seq != expectedSeq) {
            return QStringLiteral("entry %1 is missing (found %2 in its place)").arg(expectedSeq).arg(seq);
        }
        // Each entry must name the hash stored on the entry before it; the first entry must name
        // GENESIS_HASH.
        if (entry.value(QStringLiteral("prevHash")).toString() != previous) {
            return where + QStringLiteral(": does not link to the entry before it");
        }
        // Recomputing the hash catches an edit to any stored field, including its details and
        // time.
        if (entryHash(entry) != entry.value(QStringLiteral("hash")).toString()) {
            return where + QStringLiteral(": content differs from its hash");
        }
        previous = entry.value(QStringLiteral("hash")).toString();
        ++expectedSeq;
    }
    return QString();
}
