#pragma once
// The evidence commands over a case vault: the case's history with its chain checked, the hold
// and its release, and the export of a signed package. Each answers with the case commands'
// codes ("0", "-1" with a message saying why, "-3" for an unknown case) and changes nothing when
// it refuses. Stateless: any thread, the vault's own lock orders the changes.

#include "CaseDatabase.h"
#include "RequestSenderInfo.h"

#include <QString>
#include <QVariant>

class CaseEvidence
{
public:
    struct Reply
    {
        QString code;
        QString message;
        QVariant payload;
    };

    // Who the history names for a request: the client's name, else its address.
    static CaseActor actor(const RequestSenderInfo& senderInfo, const QString& command);
    // The case id of a request: a bare number or a map's "caseId".
    static int caseIdOf(const QVariant& params);

    static Reply history(CaseDatabase& database, const QVariant& params);
    static Reply hold(CaseDatabase& database, const QVariant& params, const CaseActor& actor);
    static Reply release(CaseDatabase& database, const QVariant& params, const CaseActor& actor);
    static Reply exportCase(CaseDatabase& database, const QVariant& params, const CaseActor& actor);
    // Why a held case refuses `what` ("deleted", "lose items"); empty when it is not held.
    static QString holdRefusal(const CaseDatabase& database, int caseId, const QString& what);
    // Makes the vault's signing key if it has none and logs its public key.
    static void announceKey(const CaseDatabase& database);
};
