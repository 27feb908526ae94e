// The dialogs a user sees: Qt windows on the GUI thread, asked from the
// service's connection threads. A connection thread posts its question to
// the GUI thread and waits; the GUI thread shows the window without a nested
// event loop, so that it stays free to stop the service while a question is
// open (stopping cancels the open questions first).
//
// One question is shown at a time: questions of other requests wait, in the
// order asked, until the shown one is answered, so that windows never stack
// and none is left behind the browser. While it waits, the asking thread
// watches its requester: when the client has gone away, the question is
// withdrawn (its window closed, or never shown) and answered as cancelled.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <QStringList>

#include "platform/dialogs.h"

class QDialog;
class QFileDialog;

namespace sealdesk::shell {

class QtDialogs final : public platform::Dialogs {
public:
    QtDialogs();
    std::optional<std::size_t> choose_certificate(const std::vector<platform::CertificateChoice>& choices,
                                                  const platform::Requester& requester) override;
    std::optional<std::string> enter_pin(const platform::PinRequest& request,
                                         const platform::Requester& requester) override;
    std::optional<std::u16string> open_file(const platform::FileRequest& request) override;
    std::optional<std::u16string> save_file(const platform::FileRequest& request) override;
    bool confirm_send(const platform::SendConfirmation& request) override;

    // GUI thread. Cancels every open question and answers every new one with
    // cancel, until allow_questions().
    void refuse_questions();
    void allow_questions();

    // The Qt filter strings for a request's filters, in order.
    static QStringList name_filters(const platform::FileRequest& request);

private:
    struct Question;
    struct Queue;
    // Runs the dialog that `make` builds on the GUI thread and waits for it;
    // `accepted` runs there when the user confirms, never after the question
    // was cancelled.
    void ask(std::function<QDialog*()> make, std::function<void(QDialog&)> accepted,
             const platform::Requester& requester);
    // GUI thread: shows the next waiting question unless one is shown.
    static void show_next(const std::shared_ptr<Queue>& queue);
    QFileDialog* file_dialog(const platform::FileRequest& request, bool save);
    std::optional<std::u16string> pick_file(const platform::FileRequest& request, bool save);

    std::mutex lock_;
    bool refusing_ = false;
    std::vector<std::shared_ptr<Question>> open_;
    // Shared with the events posted to the GUI thread, which may run after
    // this object is gone.
    std::shared_ptr<Queue> queue_;
};

}  // namespace sealdesk::shell
