#pragma once
// The history of one case: an append-only list of entries in the vault's "CaseHistory" table,
// written in the same transaction as the change it tells of. Each entry's hash covers the hash
// of the entry before it and its own content, so that editing, reordering or removing an entry
// breaks the chain. The table has no link to "Case": a deleted case's history stays.
//
// Entries as JSON objects: "seq" (1, 2, ... per case), "caseId", "time" (ms since the epoch),
// "client", "command", "action", "details" (an object), "prevHash", "hash" (SHA-256, hex).
// The same object is what the exported manifest carries and what `verify` checks.
//
// Static helpers on a connection the caller opened; the caller holds the vault's lock.

#include <QJsonArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

// Who asked for a change: the client's name from the sender information and the command.
struct CaseActor
{
    QString client;
    QString command;
};

class CaseHistory
{
public:
    // Makes the table and its index when missing, and starts the history of every case that has
    // none (a vault made before histories were kept) with a "historyStarted" entry.
    static bool prepare(QSqlDatabase& database);
    // Appends one entry; false (and the caller rolls back) when it cannot be written.
    static bool append(QSqlDatabase& database, int caseId, const CaseActor& actor, const QString& action,
                       const QJsonObject& details);
    // The case's entries in order; empty for a case without history.
    static QJsonArray read(QSqlDatabase& database, int caseId);
    // Empty when the chain holds, else the first break in words ("entry 3: hash differs").
    static QString checkChain(const QJsonArray& entries);
    // The hash an entry must carry, from the previous hash and its own content.
    static QString entryHash(const QJsonObject& entry);
};
