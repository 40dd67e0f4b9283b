// delvix-host serve: the long-running host with the local HTTP API (HostHttpApi.h), on the
// built-in site or a site file (its cameras simulated on free loopback ports), until interrupted.
#include "HostCommand.h"
#include "HostHttpApi.h"
#include "PluginHost.h"
#include "SiteRunner.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

int g_signalPipe[2] = {-1, -1};

void onTerminate(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
}

// The token goes to DATA/serve-token, readable by its owner only from the first byte: written to
// a fresh file made 0600, then moved over the old one.
bool writeTokenFile(const QString& dataDir, const QByteArray& token, QString* error)
{
    const QString path = QDir(dataDir).filePath(QStringLiteral("serve-token"));
    const QString fresh = path + QStringLiteral(".new");
    QFile::remove(fresh);
    QFile file(fresh);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(token + '\n') != token.size() + 1 || !file.flush() ||
        ::rename(QFile::encodeName(fresh).constData(), QFile::encodeName(path).constData()) != 0) {
        *error = QStringLiteral("cannot write the token file %1").arg(path);
        return false;
    }
    return true;
}

bool takeOption(QStringList& args, const QString& name, QString* value, QString* error)
{
    const int index = args.indexOf(name);
    if (index < 0) {
        return true;
    }
    if (index + 1 >= args.size()) {
        *error = QStringLiteral("%1 needs a value").arg(name);
        return false;
    }
    *value = args.at(index + 1);
    args.remove(index, 2);
    return true;
}

} // namespace

int runServe(QStringList args)
{
    QString siteFile;
    QString listen = QStringLiteral("127.0.0.1:8765");
    QString idleSeconds = QStringLiteral("10");
    QString maxWaitSeconds = QStringLiteral("30");
    QString error;
    HostOptions options;
    if (!takeOption(args, QStringLiteral("--site"), &siteFile, &error) ||
        !takeOption(args, QStringLiteral("--listen"), &listen, &error) ||
        !takeOption(args, QStringLiteral("--idle-timeout"), &idleSeconds, &error) ||
        !takeOption(args, QStringLiteral("--max-wait"), &maxWaitSeconds, &error) ||
        !parseHostOptions(args, &options, &error) || !options.positional.isEmpty()) {
        std::fprintf(stderr, "delvix-host serve: %s\n",
                     qUtf8Printable(error.isEmpty()
                                        ? QStringLiteral("unexpected argument ") + options.positional.first()
                                        : error));
        return 2;
    }
    const int colon = listen.lastIndexOf(QLatin1Char(':'));
    bool portOk = false;
    const uint port = colon > 0 ? listen.mid(colon + 1).toUInt(&portOk) : 0;
    const QHostAddress address(colon > 0 ? listen.left(colon) : QString());
    if (!portOk || port > 65535 || address.isNull()) {
        std::fprintf(stderr, "delvix-host serve: --listen wants ADDRESS:PORT, such as 127.0.0.1:8765\n");
        return 2;
    }

    HostHttpApi::Limits limits;
    bool idleOk, waitOk;
    limits.idleMs = qRound(idleSeconds.toDouble(&idleOk) * 1000);
    limits.maxWaitSeconds = maxWaitSeconds.toDouble(&waitOk);
    if (!idleOk || limits.idleMs < 100 || limits.idleMs > 3600000 || !waitOk ||
        !(limits.maxWaitSeconds >= 0) || limits.maxWaitSeconds > 3600) {
        std::fprintf(stderr,
                     "delvix-host serve: --idle-timeout wants 0.1 to 3600 seconds, --max-wait 0 to 3600\n");
        return 2;
    }

    NovirSite site = NovirSite::defaultSite();
    if (!siteFile.isEmpty() && !NovirSite::fromFile(siteFile, &site, &error)) {
        std::fprintf(stderr, "delvix-host serve: %s\n", qUtf8Printable(error));
        return 1;
    }
    // Declared before the host: the plug-in's handlers must never outlive the server. The
    // cameras run too, so that the synchroniser has real answers to fetch.
    SiteRunner runner(site);
    if (!runner.start(QDir(options.dataDir).filePath(QStringLiteral("Server")), 6, &error)) {
        std::fprintf(stderr, "delvix-host serve: the site did not start: %s\n", qUtf8Printable(error));
        return 1;
    }
    PluginHost host(options.dataDir);
    host.setNovirTunnelClient(&runner.server());
    const QString module =
        options.modulePath.isEmpty() ? PluginHost::defaultModulePath() : options.modulePath;
    if (!host.load(module, &error)) {
        std::fprintf(stderr, "delvix-host: %s\n", qUtf8Printable(error));
        return 1;
    }
    // A fresh token at each start: whoever held an old one is out.
    const QByteArray token = HostHttpApi::makeToken();
    HostHttpApi api(&host, token);
    api.setLimits(limits);
    api.setSite(runner.site());
    if (!api.listenOn(address, quint16(port), &error) || !writeTokenFile(host.dataDir(), token, &error)) {
        std::fprintf(stderr, "delvix-host serve: %s\n", qUtf8Printable(error));
        host.unload();
        return 1;
    }

    // SIGINT and SIGTERM end the event loop through a pipe, so shutdown runs on the main thread.
    if (::pipe(g_signalPipe) == 0) {
        std::signal(SIGINT, onTerminate);
        std::signal(SIGTERM, onTerminate);
    }
    QSocketNotifier notifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, []() { QCoreApplication::quit(); });

    // glibc hands back to the system only the free memory at the top of each heap. Answers' buffers
    // come and go between long-lived blocks (the case map, the databases' caches), so the holes
    // they leave stay resident, and a server that runs for months would ratchet up by them.
    // Trimming now and then returns every free page; it takes a millisecond or two here.
#ifdef __GLIBC__
    QTimer trim;
    QObject::connect(&trim, &QTimer::timeout, []() { malloc_trim(0); });
    trim.start(2000);
#endif

    const QString own = address.protocol() == QAbstractSocket::IPv6Protocol
                            ? QStringLiteral("[%1]").arg(address.toString())
                            : address.toString();
    std::printf("delvix-host serving on http://%s:%u (data %s, site %s); open the address below in a "
                "browser for the explorer (API clients send \"Authorization: Bearer TOKEN\", the token "
                "also in %s); Ctrl-C to stop\nhttp://%s:%u/?token=%s\n",
                qUtf8Printable(own), unsigned(api.port()), qUtf8Printable(host.dataDir()),
                qUtf8Printable(siteFile.isEmpty() ? QStringLiteral("built in") : siteFile),
                qUtf8Printable(QDir(host.dataDir()).filePath(QStringLiteral("serve-token"))),
                qUtf8Printable(own), unsigned(api.port()), token.constData());
    std::fflush(stdout);
    QCoreApplication::exec();
    std::printf("delvix-host: stopping after %d request(s)\n", api.requestsServed());
    api.closeAll(); // no reply thread may wait on a connection while the host unloads
    host.unload();
    return 0;
}
