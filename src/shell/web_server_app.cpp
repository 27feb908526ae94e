#include "shell/web_server_app.h"

#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/dialogs.h"
#include "platform/single_instance.h"
#include "service/servers.h"
#include "shell/qt_dialogs.h"
#include "shell/web_server_dlg.h"

// The icons are compiled into this static library; the program must ask for
// them by name, or the linker leaves them out.
static void load_icon_resources() { Q_INIT_RESOURCE(icons); }

namespace sealdesk::shell {

namespace {
// Whether the GUI thread's event loop may still take a posted stop. Never
// destroyed: the signal thread may look at it while the process ends.
std::mutex& gui_alive_lock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}
bool& gui_alive() {
    static bool* alive = new bool(false);
    return *alive;
}

// Listens on the instance socket for as long as it lives; `show` runs on the
// GUI thread for every "show" line a later start sends.
class InstanceListener {
public:
    explicit InstanceListener(std::function<void()> show) : show_(std::move(show)) {
        const QString path = QString::fromStdString(platform::single_instance_socket_path());
        // This process holds the instance lock: a socket left at the path
        // is a crashed instance's.
        QLocalServer::removeServer(path);
        server_.setSocketOptions(QLocalServer::UserAccessOption);
        QObject::connect(&server_, &QLocalServer::newConnection, &server_, [this] { accept(); });
        if (!server_.listen(path))
            std::fprintf(stderr, "sealdesk: instance socket %s: %s\n", qPrintable(path),
                         qPrintable(server_.errorString()));
    }
    ~InstanceListener() { server_.close(); }

private:
    void accept() {
        while (QLocalSocket* client = server_.nextPendingConnection()) {
            QObject::connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            QObject::connect(client, &QLocalSocket::readyRead, client, [this, client] {
                // One short line is all a start sends; anything longer is
                // not one of ours.
                if (!client->canReadLine()) {
                    if (client->bytesAvailable() > 64) client->abort();
                    return;
                }
                const QByteArray line = client->readLine(64).trimmed();
                if (line == platform::kShowMessage) show_();
                client->disconnectFromServer();
            });
        }
    }

    QLocalServer server_;
    std::function<void()> show_;
};

}  // namespace

int CWebServerApp::Run(int& argc, char** argv, bool use_qt_dialogs) {
    // A second start ends here, before it touches the desktop; the running
    // instance shows itself instead.
    if (!platform::claim_single_instance()) {
        if (!platform::ask_running_instance_to_show()) std::printf("SealDesk is already running\n");
        return 0;
    }

    QApplication app(argc, argv);
    load_icon_resources();
    QApplication::setApplicationName(QStringLiteral("sealdesk"));
    // The window is hidden most of the time and the About box may be the
    // only window: closing it must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);

    QtDialogs* dialogs = nullptr;
    if (use_qt_dialogs) {
        auto owned = std::make_unique<QtDialogs>();
        dialogs = owned.get();
        platform::set_dialogs(std::move(owned));
    }

    // A stop signal stops the service and nothing else. The stop runs on
    // this (the GUI) thread, after the open questions are cancelled: run on
    // the signal thread, it would wait for a connection that waits for an
    // answer only this thread can give.
    SetSignalStopAction([dialogs] {
        std::lock_guard guard(gui_alive_lock());
        if (gui_alive())
            QMetaObject::invokeMethod(
                qApp, [dialogs] { StopServiceFromGui(dialogs); }, Qt::QueuedConnection);
    });

    // The ports are the machine's: while another user's SealDesk serves
    // them, the tooltip says why this one does not.
    SetPortTakenHandler([this](const std::vector<unsigned short>& taken) {
        QStringList ports;
        for (unsigned short port : taken) ports << QString::number(port);
        const QString note = ports.isEmpty()
                                 ? QString()
                                 : QStringLiteral("Port %1 in use by another user's SealDesk or another program")
                                       .arg(ports.join(QStringLiteral(" and ")));
        std::lock_guard guard(gui_alive_lock());
        if (gui_alive())
            QMetaObject::invokeMethod(
                qApp,
                [this, note] {
                    if (main_window_) main_window_->tray().SetTooltipNote(note);
                },
                Qt::QueuedConnection);
    });
    {
        std::lock_guard guard(gui_alive_lock());
        gui_alive() = true;
    }
    int status = 0;
    {
        CWebServerDlg window(dialogs);
        main_window_ = &window;
        // Where a later start of the program asks this one to show itself.
        InstanceListener listener([&window] { window.ShowRunningInstance(); });
        window.OnInitDialog();
        status = app.exec();
        // Quit has stopped the service already; this covers an event loop
        // that ended otherwise.
        {
            std::lock_guard guard(gui_alive_lock());
            gui_alive() = false;
        }
        StopServiceFromGui(dialogs, /*for_exit=*/true);
        SetPortTakenHandler({});
        main_window_ = nullptr;
    }
    // The service may ask nothing more of a GUI that is going away.
    if (dialogs) dialogs->refuse_questions();
    return status;
}

}  // namespace sealdesk::shell
