/*
 * Adds a command to a window's system menu and runs a handler when it is chosen.
 * AppendSystemMenuEntry edits the menu, then installs an application-wide SystemCommandFilter that
 * picks out this window's message and calls the handler. The window's destroyed signal ends the
 * filter's life.
 */
#include <windows.h>

#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QPointer>
#include <QWidget>

#include <string>

#include "platform/system_menu.h"

namespace {

// Watches one window's WM_SYSCOMMAND for one command and runs the handler in its place.
class SystemCommandFilter final : public QAbstractNativeEventFilter {
public:
    SystemCommandFilter(QWidget* window, unsigned commandId, std::function<void()> onChosen)
        : m_window(window), m_commandId(commandId), m_onChosen(std::move(onChosen)) {}

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override {
        if (eventType != "windows_generic_MSG" || m_window.isNull()) {
            return false;
        }
        const MSG* msg = static_cast<const MSG*>(message);
        // Windows uses the low four bits of wParam itself, so they are masked off and commandId
        // must have them clear: 0x0010 matches a wParam of 0x0013, but an id of 0x0012 would never
        // match.
        if (msg->message != WM_SYSCOMMAND || (msg->wParam & 0xFFF0) != m_commandId ||
            msg->hwnd != reinterpret_cast<HWND>(m_window->winId())) {
            return false;
        }
        m_onChosen();
        *result = 0;
        return true;
    }

private:
    QPointer<QWidget> m_window;
    unsigned m_commandId;
    std::function<void()> m_onChosen;
};

}  // namespace

bool AppendSystemMenuEntry(QWidget* window, unsigned commandId, const QString& text,
                           std::function<void()> onChosen) {
    // FALSE gives the window's own editable copy; TRUE would reset the menu.
    HMENU menu = ::GetSystemMenu(reinterpret_cast<HWND>(window->winId()), FALSE);
    if (menu == nullptr) {
        return false;
    }
    // Empty text leaves the menu as it is and installs only the handler.
    if (!text.isEmpty()) {
        const std::wstring entry = text.toStdWString();
        ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        ::AppendMenuW(menu, MF_STRING, commandId, entry.c_str());
    }
    // The filter lives with the window.
    auto* filter = new SystemCommandFilter(window, commandId, std::move(onChosen));
    QCoreApplication::instance()->installNativeEventFilter(filter);
    QObject::connect(window, &QObject::destroyed, [filter] {
        // The application does not own the filter; deleting it before removal would leave a
        // dangling pointer.
        QCoreApplication::instance()->removeNativeEventFilter(filter);
        delete filter;
    });
    return true;
}
