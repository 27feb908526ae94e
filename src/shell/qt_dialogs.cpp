#include "shell/qt_dialogs.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QPointer>
#include <QThread>
#include <QVBoxLayout>
#include <QPushButton>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>

#include "shell/certificate_chooser.h"

namespace sealdesk::shell {

namespace {

QString text(const std::u16string& s) { return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size())); }

std::u16string u16(const QString& s) {
    return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()), static_cast<std::size_t>(s.size()));
}

// Prompts come from a service in the background while the user looks at the
// browser: without this they open behind it and the page seems to hang.
void bring_to_front(QDialog& dialog) {
    dialog.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    dialog.show();
    dialog.raise();
    dialog.activateWindow();
}

class PinDialog : public QDialog {
public:
    PinDialog(const platform::PinRequest& request, const QString& asker) {
        setWindowTitle(QStringLiteral("Token PIN"));
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(asker_line(asker, this));
        if (request.after_wrong_pin) layout->addWidget(new QLabel(QStringLiteral("The PIN was not accepted."), this));
        auto* form = new QFormLayout;
        auto* token = new QLabel(text(request.token_label), this);
        token->setTextFormat(Qt::PlainText);
        form->addRow(QStringLiteral("Token:"), token);
        pin_ = new QLineEdit(this);
        pin_->setEchoMode(QLineEdit::Password);
        form->addRow(QStringLiteral("PIN:"), pin_);
        if (request.tries_left >= 0)
            form->addRow(QStringLiteral("Tries left:"), new QLabel(QString::number(request.tries_left), this));
        layout->addLayout(form);
        // Said before the person types, so that they stop before the token
        // locks rather than after.
        if (request.tries_left == 1)
            layout->addWidget(new QLabel(QStringLiteral("This is the last try: a wrong PIN locks the token."), this));
        else if (request.tries_low)
            layout->addWidget(new QLabel(QStringLiteral("Few tries are left before the token locks."), this));
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
        ok_ = buttons->button(QDialogButtonBox::Ok);
        // An empty PIN is never right, and the token would count it as a
        // failed try: OK (and Enter) do nothing until something is typed.
        ok_->setEnabled(false);
        connect(pin_, &QLineEdit::textChanged, this,
                [this](const QString& typed) { ok_->setEnabled(!typed.isEmpty()); });
        connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        layout->addWidget(buttons);
        pin_->setFocus();
    }
    void accept() override {
        if (pin_->text().isEmpty()) return;
        QDialog::accept();
    }
    std::string pin() const { return pin_->text().toStdString(); }

private:
    QLineEdit* pin_;
    QPushButton* ok_;
};

// Asks before a file the user never chose leaves the machine. Cancel is the
// default button, so a stray Enter sends nothing.
class ConfirmSendDialog : public QDialog {
public:
    explicit ConfirmSendDialog(const platform::SendConfirmation& request) {
        setWindowTitle(QStringLiteral("Send a file?"));
        auto* layout = new QVBoxLayout(this);
        const QString page = request.origin.empty()
                                 ? QStringLiteral("An unknown page")
                                 : QStringLiteral("The page ") + QString::fromStdString(request.origin);
        auto* question =
            new QLabel(page + QStringLiteral(" asks to send a file from this computer to another one."), this);
        question->setTextFormat(Qt::PlainText);
        question->setWordWrap(true);
        layout->addWidget(question);
        auto* form = new QFormLayout;
        auto* file = new QLabel(text(request.path), this);
        file->setTextFormat(Qt::PlainText);
        file->setTextInteractionFlags(Qt::TextSelectableByMouse);
        form->addRow(QStringLiteral("File:"), file);
        form->addRow(QStringLiteral("Size:"),
                     new QLabel(QLocale().formattedDataSize(static_cast<qint64>(request.size)), this));
        auto* host = new QLabel(QString::fromStdString(request.host), this);
        host->setTextFormat(Qt::PlainText);
        form->addRow(QStringLiteral("To:"), host);
        layout->addLayout(form);
        auto* buttons = new QDialogButtonBox(this);
        QPushButton* send = buttons->addButton(QStringLiteral("&Send"), QDialogButtonBox::AcceptRole);
        QPushButton* cancel = buttons->addButton(QDialogButtonBox::Cancel);
        send->setAutoDefault(false);
        cancel->setDefault(true);
        cancel->setFocus();
        connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        layout->addWidget(buttons);
    }
};

}  // namespace

struct QtDialogs::Question {
    std::function<QDialog*()> make;
    std::function<void(QDialog&)> accepted;
    QPointer<QDialog> dialog;  // GUI thread only

    std::mutex lock;
    std::condition_variable answered;
    bool done = false;

    void finish() {
        std::lock_guard guard(lock);
        done = true;
        answered.notify_all();
    }
    bool finished() {
        std::lock_guard guard(lock);
        return done;
    }
};

// GUI thread only.
struct QtDialogs::Queue {
    std::deque<std::shared_ptr<Question>> waiting;
    std::shared_ptr<Question> shown;
};

QtDialogs::QtDialogs() : queue_(std::make_shared<Queue>()) {}

namespace {
// How often a waiting question looks whether its client is still there.
constexpr auto kRequesterCheck = std::chrono::milliseconds(100);
}  // namespace

void QtDialogs::ask(std::function<QDialog*()> make, std::function<void(QDialog&)> accepted,
                    const platform::Requester& requester) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    if (QThread::currentThread() == app->thread()) {
        // Asked on the GUI thread itself: nobody to wait for, run it modally.
        std::unique_ptr<QDialog> dialog(make());
        dialog->setWindowFlag(Qt::WindowStaysOnTopHint, true);
        if (dialog->exec() == QDialog::Accepted) accepted(*dialog);
        return;
    }
    auto question = std::make_shared<Question>();
    question->make = std::move(make);
    question->accepted = std::move(accepted);
    {
        std::lock_guard guard(lock_);
        if (refusing_) return;
        open_.push_back(question);
    }
    std::shared_ptr<Queue> queue = queue_;
    QMetaObject::invokeMethod(
        app,
        [queue, question] {
            queue->waiting.push_back(question);
            show_next(queue);
        },
        Qt::QueuedConnection);
    {
        std::unique_lock guard(question->lock);
        while (!question->answered.wait_for(guard, kRequesterCheck, [&] { return question->done; })) {
            guard.unlock();
            const bool gone = requester.gone();
            guard.lock();
            if (!gone || question->done) continue;
            // Nobody reads this answer any more: the question ends here, and
            // its window goes (or is never shown) on the GUI thread.
            question->done = true;
            QMetaObject::invokeMethod(
                app,
                [queue, question] {
                    if (question->dialog)
                        question->dialog->reject();  // its handler shows the next one
                    else
                        show_next(queue);
                },
                Qt::QueuedConnection);
        }
    }
    std::lock_guard guard(lock_);
    open_.erase(std::remove(open_.begin(), open_.end(), question), open_.end());
}

void QtDialogs::show_next(const std::shared_ptr<Queue>& queue) {
    // The shown window stays the only one until it has closed.
    if (queue->shown && queue->shown->dialog) return;
    queue->shown.reset();
    while (!queue->waiting.empty()) {
        std::shared_ptr<Question> question = queue->waiting.front();
        queue->waiting.pop_front();
        if (question->finished()) continue;  // cancelled while it waited
        QDialog* dialog = question->make();
        question->dialog = dialog;
        queue->shown = question;
        QObject::connect(dialog, &QDialog::finished, dialog, [queue, question, dialog](int result) {
            {
                std::lock_guard guard(question->lock);
                if (!question->done) {
                    // Under the lock: the asking thread cannot give up on
                    // the answer while it is being written.
                    if (result == QDialog::Accepted) question->accepted(*dialog);
                    question->done = true;
                    question->answered.notify_all();
                }
            }
            dialog->deleteLater();
            if (queue->shown == question) queue->shown.reset();
            // Posted to the application: events posted to the dialog die
            // with it.
            QMetaObject::invokeMethod(
                qApp, [queue] { show_next(queue); }, Qt::QueuedConnection);
        });
        bring_to_front(*dialog);
        return;
    }
}

void QtDialogs::refuse_questions() {
    std::vector<std::shared_ptr<Question>> open;
    {
        std::lock_guard guard(lock_);
        refusing_ = true;
        open = open_;
    }
    for (const auto& question : open) {
        question->finish();
        if (question->dialog) question->dialog->reject();
    }
}

void QtDialogs::allow_questions() {
    std::lock_guard guard(lock_);
    refusing_ = false;
}

std::optional<std::size_t> QtDialogs::choose_certificate(const std::vector<platform::CertificateChoice>& choices,
                                                         const platform::Requester& requester) {
    std::optional<std::size_t> picked;
    const QString asker = text(platform::requester_text(requester));
    ask([choices, asker] { return new CertificateChooser(choices, asker); },
        [&picked](QDialog& dialog) { picked = static_cast<CertificateChooser&>(dialog).picked(); }, requester);
    return picked;
}

std::optional<std::string> QtDialogs::enter_pin(const platform::PinRequest& request,
                                                const platform::Requester& requester) {
    std::optional<std::string> pin;
    const QString asker = text(platform::requester_text(requester));
    ask([request, asker] { return new PinDialog(request, asker); },
        [&pin](QDialog& dialog) {
            std::string typed = static_cast<PinDialog&>(dialog).pin();
            if (!typed.empty()) pin = std::move(typed);
        },
        requester);
    return pin;
}

bool QtDialogs::confirm_send(const platform::SendConfirmation& request) {
    bool send = false;
    ask([request] { return new ConfirmSendDialog(request); }, [&send](QDialog&) { send = true; },
        platform::current_requester());
    return send;
}

QStringList QtDialogs::name_filters(const platform::FileRequest& request) {
    QStringList filters;
    for (const auto& filter : request.filters) {
        // Windows lists patterns with ";" and its "*.*" matches every name,
        // also one without a dot; Qt wants spaces and "*" for that.
        QStringList patterns;
        for (const QString& pattern : text(filter.pattern).split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            const QString trimmed = pattern.trimmed();
            patterns << (trimmed == QLatin1String("*.*") ? QStringLiteral("*") : trimmed);
        }
        filters << text(filter.name) + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
    }
    return filters;
}

QFileDialog* QtDialogs::file_dialog(const platform::FileRequest& request, bool save) {
    auto* dialog = new QFileDialog;
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    // The list shows the descriptions only, as the pages name them.
    dialog->setOption(QFileDialog::HideNameFilterDetails);
    if (!request.title.empty()) dialog->setWindowTitle(text(request.title));
    dialog->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog->setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    if (save) dialog->setOption(QFileDialog::DontConfirmOverwrite);
    const QStringList filters = name_filters(request);
    if (!filters.isEmpty()) {
        dialog->setNameFilters(filters);
        const int selected = std::clamp(request.selected_filter, 0, static_cast<int>(filters.size()) - 1);
        dialog->selectNameFilter(filters[selected]);
    }
    if (!request.proposed_name.empty()) dialog->selectFile(text(request.proposed_name));
    return dialog;
}

std::optional<std::u16string> QtDialogs::pick_file(const platform::FileRequest& request, bool save) {
    std::optional<std::u16string> path;
    ask([this, request, save] { return file_dialog(request, save); },
        [&path](QDialog& dialog) {
            const QStringList files = static_cast<QFileDialog&>(dialog).selectedFiles();
            if (!files.isEmpty()) path = u16(files.front());
        },
        platform::current_requester());
    return path;
}

std::optional<std::u16string> QtDialogs::open_file(const platform::FileRequest& request) {
    return pick_file(request, false);
}

std::optional<std::u16string> QtDialogs::save_file(const platform::FileRequest& request) {
    return pick_file(request, true);
}

}  // namespace sealdesk::shell
