// The Qt dialogs without a display (offscreen platform): questions asked from
// another thread, answered or cancelled on the GUI thread.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QKeyEvent>
#include <atomic>
#include <chrono>
#include <future>

#include "shell/certificate_chooser.h"
#include "shell/qt_dialogs.h"
#include "shell/resources.h"
#include "shell/tray_menu.h"

static void load_icon_resources() { Q_INIT_RESOURCE(icons); }

namespace sealdesk::shell {
namespace {

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "shell_unit_tests";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
        load_icon_resources();
    }
    void TearDown() override { delete app_; }

private:
    QApplication* app_ = nullptr;
};
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

std::vector<platform::CertificateChoice> sample_choices() {
    return {
        {"AA", u"Nguy\u1ec5n V\u0103n An", u"Darvolk-CA Test", 1704067200, 1798675200, u"Darvolk Token"},
        {"BB", u"Second Holder", u"Other CA", 0, 86399, u"softhsm2"},
    };
}

// Runs the event loop until a visible top-level dialog of type T (with the
// given title, when one is given) shows up.
template <class T = QDialog>
T* wait_for_dialog(const QString& title = {}) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 5000) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<T*>(widget);
                dialog && dialog->isVisible() && (title.isEmpty() || dialog->windowTitle() == title))
                return dialog;
    }
    return nullptr;
}

template <class R>
R wait_for_answer(std::future<R>& answer) {
    while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    return answer.get();
}

TEST(CertificateChooserModel, ShowsNamesValidityAndProvider) {
    CertificateChooserModel model(sample_choices());
    ASSERT_EQ(model.rowCount(), 2);
    ASSERT_EQ(model.columnCount(), 4);
    const QStringList headers = {"Issued to", "Issued by", "Valid", "Provider"};
    for (int column = 0; column < 4; ++column)
        EXPECT_EQ(model.headerData(column, Qt::Horizontal).toString(), headers[column]);
    auto cell = [&](int row, int column) { return model.data(model.index(row, column)).toString(); };
    EXPECT_EQ(cell(0, 0), QString::fromUtf8("Nguy\xe1\xbb\x85n V\xc4\x83n An"));
    EXPECT_EQ(cell(0, 1), "Darvolk-CA Test");
    EXPECT_EQ(cell(0, 2), QString::fromUtf8("2024-01-01 \xe2\x80\x93 2026-12-31"));  // TZ=UTC
    EXPECT_EQ(cell(0, 3), "Darvolk Token");
    EXPECT_EQ(cell(1, 2), QString::fromUtf8("1970-01-01 \xe2\x80\x93 1970-01-01"));
    EXPECT_FALSE(model.data(model.index(2, 0)).isValid());

    CertificateChooserModel empty({});
    EXPECT_EQ(empty.rowCount(), 0);
}

TEST(QtDialogs, FileFiltersKeepNamesAndMatchEveryFileForStarDotStar) {
    platform::FileRequest request;
    request.filters = {
        {u"PDF Files", u"*.PDF;*.pdf"}, {u"Office Files", u"*.docx;*.DOCX;*.doc"}, {u"All files(*.*)", u"*.*"}};
    EXPECT_EQ(QtDialogs::name_filters(request),
              QStringList({"PDF Files (*.PDF *.pdf)", "Office Files (*.docx *.DOCX *.doc)", "All files(*.*) (*)"}));
}

TEST(QtDialogs, ChooserAskedFromAnotherThreadReturnsThePickedRow) {
    QtDialogs dialogs;
    auto answer = std::async(std::launch::async, [&] { return dialogs.choose_certificate(sample_choices(), {}); });
    auto* chooser = wait_for_dialog<CertificateChooser>();
    ASSERT_NE(chooser, nullptr);
    EXPECT_TRUE(chooser->windowFlags() & Qt::WindowStaysOnTopHint);
    auto* view = chooser->findChild<QTableView*>();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->model()->rowCount(), 2);
    view->selectRow(1);
    chooser->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    EXPECT_EQ(wait_for_answer(answer), std::optional<std::size_t>(1));

    // Closing the window is a cancel.
    auto cancelled = std::async(std::launch::async, [&] { return dialogs.choose_certificate(sample_choices(), {}); });
    chooser = wait_for_dialog<CertificateChooser>();
    ASSERT_NE(chooser, nullptr);
    chooser->close();
    EXPECT_EQ(wait_for_answer(cancelled), std::nullopt);
}

TEST(QtDialogs, EmptyChooserCannotBeConfirmed) {
    QtDialogs dialogs;
    auto answer = std::async(std::launch::async, [&] { return dialogs.choose_certificate({}, {}); });
    auto* chooser = wait_for_dialog<CertificateChooser>();
    ASSERT_NE(chooser, nullptr);
    EXPECT_FALSE(chooser->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->isEnabled());
    chooser->accept();  // even forced, nothing is picked
    EXPECT_EQ(wait_for_answer(answer), std::nullopt);
}

// Stopping the service cancels the open questions: their connection threads
// would otherwise keep the stop waiting on the GUI thread for ever.
TEST(QtDialogs, RefusingCancelsOpenAndNewQuestions) {
    QtDialogs dialogs;
    platform::PinRequest request{u"Token One", 3, true, false};
    auto open = std::async(std::launch::async, [&] { return dialogs.enter_pin(request, {}); });
    QDialog* pin = wait_for_dialog("Token PIN");
    ASSERT_NE(pin, nullptr);
    QStringList labels;
    for (QLabel* label : pin->findChildren<QLabel*>()) labels << label->text();
    EXPECT_TRUE(labels.contains("Token One"));
    EXPECT_TRUE(labels.contains("3"));
    EXPECT_TRUE(labels.contains("The PIN was not accepted."));
    EXPECT_EQ(pin->findChild<QLineEdit*>()->echoMode(), QLineEdit::Password);

    dialogs.refuse_questions();  // on this, the GUI thread
    EXPECT_EQ(open.get(), std::nullopt);
    EXPECT_EQ(std::async(std::launch::async, [&] { return dialogs.enter_pin(request, {}); }).get(), std::nullopt);

    dialogs.allow_questions();
    auto typed = std::async(std::launch::async, [&] { return dialogs.enter_pin({u"T", -1, false}, {}); });
    pin = wait_for_dialog("Token PIN");
    ASSERT_NE(pin, nullptr);
    for (QLabel* label : pin->findChildren<QLabel*>()) EXPECT_NE(label->text(), "Tries left:");
    pin->findChild<QLineEdit*>()->setText(QString::fromUtf8("12\xc3\xa9"));
    pin->accept();
    EXPECT_EQ(wait_for_answer(typed), std::optional<std::string>("12\xc3\xa9"));
}

std::vector<QDialog*> visible_dialogs() {
    std::vector<QDialog*> found;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible()) found.push_back(dialog);
    return found;
}

QString asker_of(QDialog* dialog) {
    auto* line = dialog->findChild<QLabel*>("asker");
    return line ? line->text() : QString();
}

// OK and Enter do nothing while the field is empty: an empty PIN would cost
// a try on the token. The prompt says who asks and that few tries are left.
TEST(QtDialogs, PinPromptRefusesAnEmptyPinAndSaysWhoAsks) {
    QtDialogs dialogs;
    platform::Requester portal{"https://portal.example", {}};
    auto typed = std::async(std::launch::async, [&] {
        return dialogs.enter_pin({u"Token One", -1, true, true}, portal);
    });
    QDialog* pin = wait_for_dialog("Token PIN");
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(asker_of(pin), "Requested by: https://portal.example");
    QStringList labels;
    for (QLabel* label : pin->findChildren<QLabel*>()) labels << label->text();
    EXPECT_TRUE(labels.contains("Few tries are left before the token locks.")) << labels.join("|").toStdString();

    QPushButton* ok = pin->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
    EXPECT_FALSE(ok->isEnabled());
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(pin, &enter);
    pin->accept();  // even forced
    QApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(pin->isVisible());
    EXPECT_NE(typed.wait_for(std::chrono::milliseconds(200)), std::future_status::ready);

    pin->findChild<QLineEdit*>()->setText("1234");
    EXPECT_TRUE(ok->isEnabled());
    QApplication::sendEvent(pin, &enter);
    EXPECT_EQ(wait_for_answer(typed), std::optional<std::string>("1234"));
}

TEST(QtDialogs, ChooserSaysWhichPageAsksOrThatAProgramDoes) {
    QtDialogs dialogs;
    struct Case {
        std::string origin;
        QString shown;
    };
    for (const Case& c : {Case{"http://localhost:8080", "Requested by: http://localhost:8080"},
                          Case{"", "Requested by: a program on this computer"},
                          Case{"https://evil.example\x1b[2J\r", "Requested by: https://evil.example[2J"}}) {
        platform::Requester requester{c.origin, {}};
        auto answer =
            std::async(std::launch::async, [&] { return dialogs.choose_certificate(sample_choices(), requester); });
        auto* chooser = wait_for_dialog<CertificateChooser>();
        ASSERT_NE(chooser, nullptr);
        EXPECT_EQ(asker_of(chooser), c.shown);
        chooser->reject();
        EXPECT_EQ(wait_for_answer(answer), std::nullopt);
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
}

// Two requests ask at once: their windows come one after the other. When the
// client of the shown one goes away, its window closes, it is answered as a
// cancel, and the next request's window shows.
TEST(QtDialogs, QuestionsShowOneAtATimeAndADroppedClientCancelsItsOwn) {
    QtDialogs dialogs;
    std::atomic<bool> first_gone{false};
    platform::Requester first{"https://first.example", [&] { return first_gone.load(); }};
    platform::Requester second{"https://second.example", [] { return false; }};
    auto first_answer =
        std::async(std::launch::async, [&] { return dialogs.choose_certificate(sample_choices(), first); });
    auto* chooser = wait_for_dialog<CertificateChooser>();
    ASSERT_NE(chooser, nullptr);
    auto second_answer = std::async(std::launch::async, [&] {
        return dialogs.enter_pin({u"T", -1, false, false}, second);
    });
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 500) QApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(visible_dialogs().size(), 1u) << "a second window stacked on the first";
    EXPECT_EQ(asker_of(visible_dialogs().front()), "Requested by: https://first.example");

    first_gone = true;
    EXPECT_EQ(wait_for_answer(first_answer), std::nullopt);
    QDialog* pin = wait_for_dialog("Token PIN");
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(visible_dialogs().size(), 1u);
    EXPECT_EQ(asker_of(pin), "Requested by: https://second.example");
    pin->findChild<QLineEdit*>()->setText("99");
    pin->accept();
    EXPECT_EQ(wait_for_answer(second_answer), std::optional<std::string>("99"));

    // A client that is gone before its question is shown never sees a window.
    std::atomic<bool> blocker_gone{false};
    platform::Requester blocker{"", [&] { return blocker_gone.load(); }};
    auto held = std::async(std::launch::async, [&] { return dialogs.enter_pin({u"T", -1, false, false}, blocker); });
    ASSERT_NE(wait_for_dialog("Token PIN"), nullptr);
    platform::Requester left{"", [] { return true; }};
    auto orphan = std::async(std::launch::async, [&] { return dialogs.choose_certificate(sample_choices(), left); });
    EXPECT_EQ(wait_for_answer(orphan), std::nullopt);
    blocker_gone = true;
    EXPECT_EQ(wait_for_answer(held), std::nullopt);
    timer.restart();
    while (timer.elapsed() < 300) QApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(visible_dialogs().empty());
}

TEST(QtDialogs, FileDialogsProposeTheNameAndSelectTheGivenFilter) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString proposed = folder.filePath("report_signed.pdf");
    platform::FileRequest request;
    request.filters = {{u"PDF Files", u"*.PDF;*.pdf"}, {u"All files(*.*)", u"*.*"}};
    request.selected_filter = 1;
    request.proposed_name = proposed.toStdU16String();

    QtDialogs dialogs;
    auto saved = std::async(std::launch::async, [&] { return dialogs.save_file(request); });
    auto* dialog = wait_for_dialog<QFileDialog>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    // Shown as the page names it, without the patterns.
    EXPECT_EQ(dialog->selectedNameFilter().toStdString(), "All files(*.*)");
    EXPECT_EQ(dialog->selectedFiles().value(0), proposed);
    static_cast<QDialog*>(dialog)->accept();
    EXPECT_EQ(wait_for_answer(saved), proposed.toStdU16String());

    // Open wants a file that exists.
    request.proposed_name.clear();
    auto opened = std::async(std::launch::async, [&] { return dialogs.open_file(request); });
    dialog = wait_for_dialog<QFileDialog>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
    dialog->reject();
    EXPECT_EQ(wait_for_answer(opened), std::nullopt);
}

TEST(MenuIcons, EveryCommandHasItsIconAndSeparatorsNone) {
    for (int command : {kCommandStart, kCommandStop, kCommandAbout, kCommandQuit})
        EXPECT_FALSE(menu_item_icon(command).isNull()) << command;
    EXPECT_TRUE(menu_item_icon(0).isNull());
    EXPECT_TRUE(menu_item_icon(999).isNull());
    EXPECT_FALSE(main_icon().availableSizes().isEmpty());
    EXPECT_EQ(main_icon().availableSizes().size(), 5);

    QMenu menu;
    fill_tray_menu(menu, kStopPosition, [](int) {});
    ASSERT_NE(menu.defaultAction(), nullptr);
    EXPECT_EQ(menu.defaultAction()->text(), "Stop");
    QStringList texts;
    for (QAction* action : menu.actions()) texts << (action->isSeparator() ? "-" : action->text());
    EXPECT_EQ(texts, QStringList({"Start", "Stop", "-", "About", "-", "Quit"}));
}

}  // namespace
}  // namespace sealdesk::shell
