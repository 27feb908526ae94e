#include "shell/resources.h"

#include <QDir>
#include <QFontMetrics>
#include <QMenu>
#include <QTimer>
#include <QWidget>

#include "shell/tray_menu.h"

namespace sealdesk::shell {
namespace {

// The icons the program carries (icons/FILE-SIZE.png), with the number or
// name the menu icon lookup knows each by.
struct IconEntry {
    int number;             // 0: none
    std::string_view name;  // empty: none
    const char* file;
};
constexpr IconEntry kIcons[] = {
    {128, "", "main"},          {103, "POPUP", "menu"},       {kCommandStart, "", "start"},
    {kCommandStop, "", "stop"}, {kCommandAbout, "", "about"}, {kCommandQuit, "", "quit"},
};

QIcon icon_file(const QString& file_name) {
    QIcon icon;
    const QDir folder(QStringLiteral(":/icons"));
    const QStringList files = folder.entryList({file_name + QStringLiteral("-*.png")}, QDir::Files);
    for (const QString& file : files) {
        bool numeric = false;
        // FILE-SIZE.png: the part after the name must be a size alone.
        file.mid(file_name.size() + 1).chopped(4).toInt(&numeric);
        if (numeric) icon.addFile(folder.filePath(file));
    }
    return icon;
}

}  // namespace

QIcon main_icon() { return icon_file(QStringLiteral("main")); }

QIcon resource_icon(const QString& name) {
    for (const IconEntry& entry : kIcons)
        if (!entry.name.empty() && name == QLatin1String(entry.name.data(), static_cast<qsizetype>(entry.name.size())))
            return icon_file(QString::fromLatin1(entry.file));
    return {};
}

QIcon resource_icon(int number) {
    for (const IconEntry& entry : kIcons)
        if (entry.number != 0 && entry.number == number) return icon_file(QString::fromLatin1(entry.file));
    return {};
}

QIcon menu_item_icon(int command) {
    const IconNames names = menu_icon_names(command, tray_menu_items());
    if (names.number) {
        QIcon icon = resource_icon(*names.number);
        if (!icon.isNull()) return icon;
    }
    if (!names.text_name.empty()) return resource_icon(QString::fromStdString(names.text_name));
    return {};
}

void fill_tray_menu(QMenu& menu, std::optional<int> bold_position, std::function<void(int)> command) {
    const auto items = tray_menu_items();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const MenuItem& item = items[i];
        if (item.command == 0) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(menu_item_icon(item.command),
                                         QString::fromUtf8(item.text.data(), static_cast<qsizetype>(item.text.size())));
        const int number = item.command;
        // Queued, so that a command that opens a window or ends the program
        // runs after the menu has gone.
        QObject::connect(action, &QAction::triggered, &menu,
                         [command, number] { QTimer::singleShot(0, [command, number] { command(number); }); });
        if (bold_position && static_cast<std::size_t>(*bold_position) == i) menu.setDefaultAction(action);
    }
}

namespace {
QSizeF base_units(const QWidget& widget) {
    const QFontMetricsF metrics(widget.font());
    const QString sample = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    return {metrics.horizontalAdvance(sample) / sample.size(), metrics.height()};
}
}  // namespace

QSize dialog_units(const QWidget& widget, int width, int height) {
    const QSizeF base = base_units(widget);
    return {qRound(width * base.width() / 4), qRound(height * base.height() / 8)};
}

QRect dialog_units(const QWidget& widget, int x, int y, int width, int height) {
    return {QPoint(dialog_units(widget, x, y).width(), dialog_units(widget, x, y).height()),
            dialog_units(widget, width, height)};
}

}  // namespace sealdesk::shell
