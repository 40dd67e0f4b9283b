#pragma once
// Exports one case as a package anyone can check: a zip archive in the "exports" folder beside
// the vault, holding under one folder the report (report.html, printable, needing nothing but
// the package), the photos the items' report flags allow, each item's metadata as JSON, the
// manifest (case, items, bookmarks, history, who exported it when, and every file with its size
// and SHA-256), its Ed25519 signature with the public key, and SHA256SUMS for `sha256sum -c`.
//
// The archive is written under a temporary name, synced and renamed: a failed export (a full
// disk) leaves nothing under the final name. The export is then recorded in the case's history.
// Runs on the caller's thread; holds the vault's lock while it reads the case and while it
// records the export, not while it writes the archive.

#include "AttributeVocabulary.h"
#include "CaseDatabase.h"
#include "CaseSigner.h"

#include <QString>

class CaseExporter
{
public:
    enum class Status
    {
        kDone,
        kNotFound,
        kFailed
    };
    struct Result
    {
        Status status = Status::kFailed;
        QString error; // why, in words, when not done
        QString name;  // the archive's file name in the exports folder
        qint64 size = 0;
        QString sha256;
    };

    CaseExporter(CaseDatabase& database, const CaseSigner& signer, AttributeVocabulary vocabulary);

    // The folder the packages of `database` go to.
    static QString exportsFolder(const CaseDatabase& database);
    Result exportCase(int caseId, const CaseActor& actor);

private:
    CaseDatabase& m_database;
    const CaseSigner& m_signer;
    AttributeVocabulary m_vocabulary;
};
