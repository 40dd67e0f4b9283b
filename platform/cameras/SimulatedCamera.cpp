#include "SimulatedCamera.h"

#include "ObjectGenerator.h"

#include <QCryptographicHash>
#include <QHttpServerRequest>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

namespace {

// Self-signed certificate for 127.0.0.1, as cameras ship them. Only ever served on loopback.
const char kCertificatePem[] = R"(-----BEGIN CERTIFICATE-----
MIIBnTCCAUSgAwIBAgIUKXfe5rz9N1hE76FKbLV6ICS/q8kwCgYIKoZIzj0EAwIw
GzEZMBcGA1UEAwwQU2ltdWxhdGVkIGNhbWVyYTAgFw0yNjEyMDYwNjQ1NTlaGA8y
MTI2MTExMjA2NDU1OVowGzEZMBcGA1UEAwwQU2ltdWxhdGVkIGNhbWVyYTBZMBMG
ByqGSM49AgEGCCqGSM49AwEHA0IABMUljkxyv0j2oAYiS9BvLxbVW8/2fEU1gqpw
hle2CMdsQxfSvEy0mA1M/nKYaFRJRNgRSGBF0ChHHnCvTVKkEd2jZDBiMB0GA1Ud
DgQWBBTgOeabbk7WecQ1/NI0T+x2551JgDAfBgNVHSMEGDAWgBTgOeabbk7WecQ1
/NI0T+x2551JgDAPBgNVHRMBAf8EBTADAQH/MA8GA1UdEQQIMAaHBH8AAAEwCgYI
KoZIzj0EAwIDRwAwRAIgKZ/OrGEUJSiePwL0wCuR+xKN9f1XKX+DeSBLeemf3V8C
IG5cku8n8rpbjcr9DXZIaAsdGF86JEL4gIBDLFjJ+/88
-----END CERTIFICATE-----
)";
const char kPrivateKeyPem[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgIkx1OmjECZAAvHuU
USuC2Aj6ouPL4Qkaj+zeJV0QPAOhRANCAATFJY5Mcr9I9qAGIkvQby8W1VvP9nxF
NYKqcIZXtgjHbEMX0rxMtJgNTP5ymGhUSUTYEUhgRdAoRx5wr01SpBHd
-----END PRIVATE KEY-----
)";

const char kRealm[] = "camera";
constexpr qint64 kLongestWindow = 24 * 3600; // longer windows are refused rather than generated
constexpr int kPairTokensKept = 8;

QByteArray md5Hex(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}

// Parses the name="value" / name=value list of a digest Authorization header.
QHash<QByteArray, QByteArray> digestFields(const QByteArray& header)
{
    QHash<QByteArray, QByteArray> fields;
    static const QRegularExpression field(QStringLiteral(R"re((\w+)\s*=\s*(?:"([^"]*)"|([^,\s]*)))re"));
    auto it = field.globalMatch(QString::fromLatin1(header));
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        fields.insert(m.captured(1).toLatin1().toLower(),
                      (m.capturedLength(2) > 0 ? m.captured(2) : m.captured(3)).toLatin1());
    }
    return fields;
}

QByteArray reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

} // namespace

SimulatedCamera::SimulatedCamera(const CameraSetup& setup, const ObjectGenerator* generator,
                                 Zelto::ManagerOptions tokenOptions,
                                 std::function<void(const ServedRequest&)> onServed, QObject* parent)
    : QAbstractHttpServer(parent)
    , m_setup(setup)
    , m_generator(generator)
    , m_tokenOptions(std::move(tokenOptions))
    , m_onServed(std::move(onServed))
{}

bool SimulatedCamera::listenOnLoopback(QString* error)
{
    if (m_setup.useSSL) {
        sslSetup(QSslCertificate(QByteArray(kCertificatePem)), QSslKey(QByteArray(kPrivateKeyPem), QSsl::Ec));
    }
    m_port = listen(QHostAddress::LocalHost, m_setup.port);
    if (m_port == 0 && error) {
        *error =
            QStringLiteral("camera %1 cannot listen on 127.0.0.1:%2").arg(m_setup.name).arg(m_setup.port);
    }
    return m_port != 0;
}

QStringList SimulatedCamera::issuedPairTokens() const
{
    QMutexLocker lock(&m_mutex);
    return m_pairTokens;
}

bool SimulatedCamera::authorised(const QHttpServerRequest& request) const
{
    const QByteArray header = request.value("Authorization");
    if (m_setup.digestAuth) {
        return header.startsWith("Digest ") && digestAuthorised(header.mid(7));
    }
    if (!header.startsWith("Basic ")) {
        return false;
    }
    return QByteArray::fromBase64(header.mid(6).trimmed()) ==
           (m_setup.user + QLatin1Char(':') + m_setup.password).toUtf8();
}

bool SimulatedCamera::digestAuthorised(const QByteArray& header) const
{
    const auto f = digestFields(header);
    if (f.value("username") != m_setup.user.toUtf8() || !m_nonces.contains(f.value("nonce"))) {
        return false;
    }
    const QByteArray ha1 = md5Hex(m_setup.user.toUtf8() + ':' + kRealm + ':' + m_setup.password.toUtf8());
    const QByteArray ha2 = md5Hex("GET:" + f.value("uri"));
    const QByteArray expected = f.contains("qop")
                                    ? md5Hex(ha1 + ':' + f.value("nonce") + ':' + f.value("nc") + ':' +
                                             f.value("cnonce") + ':' + f.value("qop") + ':' + ha2)
                                    : md5Hex(ha1 + ':' + f.value("nonce") + ':' + ha2);
    return f.value("response") == expected;
}

SimulatedCamera::Answer SimulatedCamera::challenge()
{
    Answer answer;
    answer.status = 401;
    answer.contentType = "text/plain";
    answer.body = "authentication required";
    if (m_setup.digestAuth) {
        const QByteArray nonce = QByteArray::number(QRandomGenerator::global()->generate64(), 16);
        m_nonces.insert(nonce);
        answer.extraHeaders = QByteArray("WWW-Authenticate: Digest realm=\"") + kRealm +
                              "\", qop=\"auth\", nonce=\"" + nonce + "\", algorithm=MD5\r\n";
    } else {
        answer.extraHeaders = QByteArray("WWW-Authenticate: Basic realm=\"") + kRealm + "\"\r\n";
    }
    return answer;
}

bool SimulatedCamera::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    static const QRegularExpression route(
        QStringLiteral("^/VCA(?:/c(\\d+))?/(Data/DB/ObjectMeta|Data/DB/ObjMeta|Secure/Token)$"));
    const QUrl url = request.url();
    ServedRequest served;
    served.camera = m_setup.name;
    served.path = QString::fromUtf8(url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority));

    Answer answer;
    const QRegularExpressionMatch match = route.match(url.path());
    const QUrlQuery query = request.query();
    if (m_failing) {
        answer.status = 500;
        answer.body = "{\"error\":\"camera failure\"}";
    } else if (!authorised(request)) {
        answer = challenge();
    } else if (!match.hasMatch() || request.method() != QHttpServerRequest::Method::Get) {
        answer.status = 404;
        answer.body = "{}";
    } else {
        const QString action = match.captured(2);
        bool channelOk = true;
        if (match.capturedLength(1) > 0) {
            served.channel = match.captured(1).toInt(&channelOk);
            channelOk = channelOk && m_setup.channels > 1 && served.channel < m_setup.channels;
        }
        if (!channelOk) {
            answer.status = 404;
            answer.body = "{}";
        } else if (action == QLatin1String("Secure/Token")) {
            const QString token = QString::fromStdString(Zelto::GeneratePairToken());
            {
                QMutexLocker lock(&m_mutex);
                m_pairTokens.append(token);
                while (m_pairTokens.size() > kPairTokensKept) {
                    m_pairTokens.removeFirst();
                }
            }
            answer.contentType = "text/plain";
            answer.body = token.toUtf8();
        } else {
            const QString accessToken =
                query.queryItemValue(QStringLiteral("accessToken"), QUrl::FullyDecoded);
            served.withAccessToken = !accessToken.isEmpty();
            const bool tokenPath = action == QLatin1String("Data/DB/ObjMeta");
            bool allowed = !m_setup.protectedMetadata;
            if (m_setup.protectedMetadata && tokenPath) {
                for (const QString& pairToken : issuedPairTokens()) {
                    auto manager = Zelto::CreateProtectedAPIManager(m_tokenOptions);
                    const QByteArray bytes = pairToken.toUtf8();
                    manager->SetPairToken(bytes.constData(), size_t(bytes.size()), true);
                    if (manager->VerifyAccessToken(accessToken.toStdString())) {
                        allowed = true;
                        break;
                    }
                }
            }
            bool startOk, endOk;
            const qint64 start = query.queryItemValue(QStringLiteral("StartTime")).toLongLong(&startOk);
            const qint64 end = query.queryItemValue(QStringLiteral("EndTime")).toLongLong(&endOk);
            if (!allowed) {
                answer.status = 403;
                answer.body = "{\"error\":\"access token required\"}";
            } else if (!startOk || !endOk || end < start || end - start > kLongestWindow) {
                answer.status = 400;
                answer.body = "{\"error\":\"bad time window\"}";
            } else {
                const QString source = served.channel >= 0 ? m_setup.name + QStringLiteral("/c") +
                                                                 QString::number(served.channel)
                                                           : m_setup.name;
                answer.body = m_generator->answer(source, start, end, m_setup.objectsPerMinute);
                served.objectCount = m_generator->objectCount(source, start, end, m_setup.objectsPerMinute);
                if (m_malformed) {
                    answer.body.chop(answer.body.size() / 2 + 1); // cut mid-object: not JSON any more
                }
            }
        }
    }
    served.status = answer.status;
    if (m_onServed) {
        m_onServed(served);
    }

    const int delay = m_slowMs;
    if (delay <= 0 || (m_streaming && answer.status != 200)) { // only a body worth streaming streams
        send(socket, answer);
    } else {
        // Silent for the delay, then the whole answer; or, streaming, eight parts a delay apart.
        // The socket may be gone by then (the client gave up): only answer a live one.
        QPointer<QTcpSocket> guarded(socket);
        const QByteArray whole = encoded(answer);
        const int parts = m_streaming ? 8 : 1;
        const qsizetype size = whole.size() / parts + 1;
        for (int i = 0; i < parts; ++i) {
            QTimer::singleShot(m_streaming ? delay * i : delay, this,
                               [guarded, piece = whole.mid(i * size, size)]() {
                                   if (guarded && guarded->state() == QAbstractSocket::ConnectedState) {
                                       guarded->write(piece);
                                   }
                               });
        }
    }
    return true;
}

void SimulatedCamera::missingHandler(const QHttpServerRequest&, QTcpSocket* socket)
{
    Answer answer;
    answer.status = 404;
    send(socket, answer);
}

void SimulatedCamera::send(QTcpSocket* socket, const Answer& answer)
{
    socket->write(encoded(answer));
}

QByteArray SimulatedCamera::encoded(const Answer& answer)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reason(answer.status) + "\r\n";
    head += "Content-Type: " + answer.contentType + "\r\n";
    head += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
    head += answer.extraHeaders;
    head += "\r\n";
    return head + answer.body;
}
