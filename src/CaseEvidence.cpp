/*
 * Turns the case-evidence commands (history, hold, release, export) into replies made of a result
 * code, a message and a payload, on top of the case vault. Hold and release run inside the vault's
 * actor sequence, so each change is written to the case history under the requesting client and
 * command. Export passes the actor to the exporter instead. History checks the stored entry chain
 * before it reports it.
 */
#include "CaseEvidence.h"

#include "AttributeVocabulary.h"
#include "CaseExporter.h"
#include "CaseSigner.h"
#include "DelvixKeys.h"
#include "LogFacility.h"

namespace {

// The shared reply for any command whose case the vault does not know; it has no payload.
CaseEvidence::Reply notFound(int caseId)
{
    return {RC_CASE_NOT_FOUND, QStringLiteral("case %1 does not exist").arg(caseId), QVariant()};
}

} // namespace

// The client is the sender's name, else its address, else "unknown".
CaseActor CaseEvidence::actor(const RequestSenderInfo& senderInfo, const QString& command)
{
    QString client = senderInfo.strSenderName;
    if (client.isEmpty()) {
        client =
            senderInfo.strSenderAddress.isEmpty() ? QStringLiteral("unknown") : senderInfo.strSenderAddress;
    }
    return CaseActor{client, command};
}

// Params are either a map holding the case id or the bare id; a map without that key, or a value
// that is not a number, gives 0.
int CaseEvidence::caseIdOf(const QVariant& params)
{
    return params.typeId() == QMetaType::QVariantMap ? params.toMap().value(KEY_CASE_ID).toInt()
                                                     : params.toInt();
}

CaseEvidence::Reply CaseEvidence::history(CaseDatabase& database, const QVariant& params)
{
    const int caseId = caseIdOf(params);
    const QJsonArray entries = database.getCaseHistory(caseId);
    // An empty history alone does not mean a missing case. A deleted case keeps its history and so
    // still answers, and a live case with no entries answers too.
    if (entries.isEmpty() && !database.containCase(caseId)) {
        return notFound(caseId);
    }
    // Held is told by a null reason, not an empty one, matching holdReason's contract.
    const QString reason = database.holdReason(caseId);
    const QString broken = CaseHistory::checkChain(entries);
    const QVariantMap payload{{KEY_CASE_ID, caseId},
                              {KEY_HELD, !reason.isNull()},
                              {KEY_HOLD_REASON, reason},
                              {KEY_HISTORY, entries.toVariantList()},
                              {KEY_CHAIN_ERROR, broken}};
    if (!broken.isEmpty()) {
        DELVIX_LOG(LogFacility::LevelError, "%s, case %d: history chain broken, %s", "CaseEvidence::history",
                   caseId, qPrintable(broken));
        // The payload still goes out with the failure, so the caller sees the entries beside the
        // chain error.
        return {RC_FAILURE, QStringLiteral("the history's chain is broken: ") + broken, payload};
    }
    return {RC_SUCCESS, QString(), payload};
}

CaseEvidence::Reply CaseEvidence::hold(CaseDatabase& database, const QVariant& params, const CaseActor& actor)
{
    const int caseId = caseIdOf(params);
    // The reason is read only from a map, so bare-id params are always refused here.
    const QString reason = params.toMap().value(KEY_REASON).toString().trimmed();
    if (reason.isEmpty()) {
        return {RC_FAILURE, QStringLiteral("a hold needs a reason"), QVariant()};
    }
    // The sequence keeps the lock and the actor until the reply is built, so the kHeld branch
    // reads the reason under the same lock.
    const auto sequence = database.actAs(actor);
    switch (database.holdCase(caseId, reason)) {
    case CaseDatabase::HoldResult::kDone:
        return {RC_SUCCESS, QString(),
                QVariantMap{{KEY_CASE_ID, caseId}, {KEY_HELD, true}, {KEY_HOLD_REASON, reason}}};
    case CaseDatabase::HoldResult::kNotFound:
        return notFound(caseId);
    case CaseDatabase::HoldResult::kHeld:
        return {RC_FAILURE,
                QStringLiteral("case %1 is already held: %2").arg(caseId).arg(database.holdReason(caseId)),
                QVariant()};
    // Covers kFailed and any other result.
    default:
        return {RC_FAILURE, QStringLiteral("the case vault could not record the hold"), QVariant()};
    }
}

CaseEvidence::Reply CaseEvidence::release(CaseDatabase& database, const QVariant& params,
                                          const CaseActor& actor)
{
    const int caseId = caseIdOf(params);
    const auto sequence = database.actAs(actor);
    // Unlike a hold, a release may carry an empty reason.
    switch (database.releaseCase(caseId, params.toMap().value(KEY_REASON).toString().trimmed())) {
    case CaseDatabase::HoldResult::kDone:
        return {RC_SUCCESS, QString(), QVariantMap{{KEY_CASE_ID, caseId}, {KEY_HELD, false}}};
    case CaseDatabase::HoldResult::kNotFound:
        return notFound(caseId);
    case CaseDatabase::HoldResult::kNotHeld:
        return {RC_FAILURE, QStringLiteral("case %1 is not held").arg(caseId), QVariant()};
    default:
        return {RC_FAILURE, QStringLiteral("the case vault could not record the release"), QVariant()};
    }
}

CaseEvidence::Reply CaseEvidence::exportCase(CaseDatabase& database, const QVariant& params,
                                             const CaseActor& actor)
{
    const int caseId = caseIdOf(params);
    const CaseSigner signer(database.folderPath());
    CaseExporter exporter(database, signer, AttributeVocabulary::defaults());
    const CaseExporter::Result result = exporter.exportCase(caseId, actor);
    switch (result.status) {
    case CaseExporter::Status::kDone:
        return {RC_SUCCESS, QString(),
                QVariantMap{{KEY_CASE_ID, caseId},
                            {QStringLiteral("name"), result.name},
                            {QStringLiteral("size"), result.size},
                            {QStringLiteral("sha256"), result.sha256}}};
    case CaseExporter::Status::kNotFound:
        return notFound(caseId);
    default:
        return {RC_FAILURE, result.error, QVariant()};
    }
}

// Empty when the case is not held, so callers can test isEmpty. For case 7 held for "court order"
// and what "deleted", this gives "case 7 is on hold (court order) and cannot be deleted; release
// it first".
QString CaseEvidence::holdRefusal(const CaseDatabase& database, int caseId, const QString& what)
{
    const QString reason = database.holdReason(caseId);
    return reason.isNull() ? QString()
                           : QStringLiteral("case %1 is on hold (%2) and cannot be %3; release it first")
                                 .arg(caseId)
                                 .arg(reason, what);
}

void CaseEvidence::announceKey(const CaseDatabase& database)
{
    const CaseSigner signer(database.folderPath());
    // Logs nothing when the signer is not valid.
    if (signer.isValid()) {
        DELVIX_LOG(LogFacility::LevelSetting, "%s, case packages are signed with Ed25519 public key %s",
                   "CaseEvidence::announceKey", qPrintable(signer.publicKeyHex()));
    }
}
