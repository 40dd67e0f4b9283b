#include "ExportDownload.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>

namespace {

void answer(QTcpSocket* socket, const QByteArray& status, const QByteArray& headers, const QByteArray& body)
{
    socket->write("HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " +
                  QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    socket->disconnectFromHost();
}

} // namespace

const QString& ExportDownload::prefix()
{
    static const QString value = QStringLiteral("/host/exports/");
    return value;
}

void ExportDownload::serve(const QString& urlPath, const QString& databasePath, QTcpSocket* socket)
{
    const QString name = urlPath.mid(prefix().size());
    const QString folder =
        QFileInfo(QDir(databasePath).filePath(QStringLiteral("PluginDelvix/exports"))).canonicalFilePath();
    const QFileInfo file(QDir(folder).filePath(name));
    // A plain name of a regular file whose real path is inside the folder: no "..", no
    // sub-folders, no links leading out.
    const bool inside = !databasePath.isEmpty() && !folder.isEmpty() && !name.isEmpty() &&
                        !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) &&
                        !name.startsWith(QLatin1Char('.')) && file.isFile() &&
                        file.canonicalFilePath() == QDir(folder).filePath(name);
    QFile content(file.filePath());
    if (!inside || !content.open(QIODevice::ReadOnly)) {
        answer(socket, "404 Not Found", "Content-Type: text/plain\r\n", "no such package\n");
        return;
    }
    answer(socket, "200 OK",
           "Content-Type: application/zip\r\nContent-Disposition: attachment; filename=\"" + name.toUtf8() +
               "\"\r\nCache-Control: no-store\r\n",
           content.readAll());
}
