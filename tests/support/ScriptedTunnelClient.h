#pragma once
// A tunnel client the test drives by hand: it records every registration and request and calls
// the handlers and response callbacks only when the test says so, on the test's thread.
// Header-only; used by the camera directory tests and the directory fuzz targets.

#include "INovirTunnelClient.h"

#include <QList>
#include <QString>
#include <algorithm>
#include <functional>

struct ScriptedTunnelClient : INovirTunnelClient
{
    using ServerType = NSNovirTunnelClient::ServerType;
    static constexpr ServerType Config = NSNovirTunnelClient::ConfigServer;
    struct Request
    {
        void* clientID = nullptr;
        ServerType type = Config;
        QString cmdName, serverId;
        NSNovirTunnelClient::RequestInfo info;
        NSNovirTunnelClient::EventHandler eventHandler;
    };

    // The hastiest client possible: servers already up are reported from inside the
    // registration, and onInsert may answer a request from inside the call that sent it.
    bool connectOnRegister = false;
    std::function<void(int requestIndex)> onInsert;
    QString serverId = QStringLiteral("srv-1");
    QList<Request> requests;
    QList<QPair<QString, NSNovirTunnelClient::BroadcastHandler>> broadcastHandlers;
    QList<NSNovirTunnelClient::ConnectStatusHandler> connectHandlers;
    char account = 0, servers[2] = {};

    Qt::HANDLE handleOf(ServerType type) { return &servers[type != Config]; }
    void connectServer(ServerType type, bool connected = true)
    {
        for (const auto& handler : QList(connectHandlers)) {
            handler(handleOf(type), type, connected);
        }
    }
    void answer(int index, bool success, const QString& retCode, const QString& text, bool finish = true)
    {
        const Request request = requests.at(index);
        request.info.respCB(success, request.cmdName, QString(), retCode, text, finish);
    }
    // Index of the last request sent under this command name, -1 when none.
    int lastRequest(const QString& cmdName) const
    {
        const auto last = std::find_if(requests.crbegin(), requests.crend(),
                                       [&](const Request& request) { return request.cmdName == cmdName; });
        return int(requests.crend() - last) - 1;
    }
    void broadcast(const QString& name, const QString& relayPath, const QString& message)
    {
        for (const auto& [registered, handler] : QList(broadcastHandlers)) {
            registered == name ? handler(handleOf(Config), name, Config, relayPath, message) : void();
        }
    }
    // Sends a status event through the subscription's handler.
    void statusEvent(const QString& sourceId, const QString& relayPath, const QString& message)
    {
        requests.at(lastRequest("SubCamStatus"))
            .eventHandler(handleOf(Config), sourceId, "CamStatus", Config, relayPath, message);
    }

    void* getServerAccountID() override { return &account; }
    QVariant getServerInfo(Qt::HANDLE clientID, int infoKind) override
    {
        return clientID == handleOf(Config) && infoKind == 3 ? QVariant(serverId) : QVariant();
    }
    bool isServerConnected(ServerType) override { return true; }
    bool insertRequest(const QString&, void* clientID, ServerType type, const QString& cmdName,
                       const NSNovirTunnelClient::RequestInfo& request) override
    {
        // Recorded as a subscription to no server, with no event handler.
        return insertSubscribeRequest({}, clientID, type, cmdName, request, QString(), {});
    }
    bool insertSubscribeRequest(const QString&, void* clientID, ServerType type, const QString& cmdName,
                                const NSNovirTunnelClient::RequestInfo& request,
                                const QString& subscribedServerId,
                                const NSNovirTunnelClient::EventHandler& eventHandler) override
    {
        requests.append(Request{clientID, type, cmdName, subscribedServerId, request, eventHandler});
        return onInsert ? onInsert(int(requests.size()) - 1) : void(), true;
    }
    void registerConnectStatusHandler(const QString&, ServerType,
                                      const NSNovirTunnelClient::ConnectStatusHandler& handler,
                                      const QString&) override
    {
        connectHandlers.append(handler);
        for (const ServerType type : {Config, NSNovirTunnelClient::LocationServer}) {
            connectOnRegister ? handler(handleOf(type), type, true) : void();
        }
    }
    void registerEventHandler(const QString&, void*, ServerType, const QString&,
                              const NSNovirTunnelClient::EventHandler&, const QString&) override
    {}
    void registerBroadcastHandler(const QString&, void*, ServerType, const QString& broadcastName,
                                  const NSNovirTunnelClient::BroadcastHandler& handler,
                                  const QString&) override
    {
        broadcastHandlers.append({broadcastName, handler});
    }
};

// Answers in the configuration server's formats.
inline QString nodeInfo(const QStringList& names)
{
    QString cameras;
    for (const QString& name : names) {
        cameras += QStringLiteral("<Cam><Name>%1</Name><ObjectMetaRecordCap>true</ObjectMetaRecordCap></Cam>")
                       .arg(name);
    }
    return QStringLiteral("<NodeInfo><Cameras>%1</Cameras></NodeInfo>").arg(cameras);
}
inline QString locRecs(const QString& alias, const QString& location, int group = 1,
                       const QString& live = "true")
{
    return QStringLiteral(
               "<LocRecs><LocList><Live>%1</Live><Loc><Alias>%2</Alias><Name>%3</Name><GrpID>%4</GrpID>"
               "</Loc></LocList></LocRecs>")
        .arg(live, alias, location, QString::number(group));
}
