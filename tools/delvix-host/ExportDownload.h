#pragma once
// GET /host/exports/NAME of `delvix-host serve`: a case package from the exports folder beside
// the case vault, as application/zip. Only a plain file name that resolves inside that folder
// is served (404 otherwise), so no request reaches any other file.

#include <QString>

class QTcpSocket;

class ExportDownload
{
public:
    static const QString& prefix(); // "/host/exports/"
    // Answers the request for `urlPath` (which starts with prefix()) from the vault of the server
    // database path `databasePath`.
    static void serve(const QString& urlPath, const QString& databasePath, QTcpSocket* socket);
};
