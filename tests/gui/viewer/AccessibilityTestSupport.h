// The viewer's accessibility tree as a screen reader walks it: the shown
// nodes under a window, what a control there lacks (a name, a default
// action, its checked state), and a control found by its name and pressed
// through its default action.
#pragma once

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <vector>

namespace viewer_test {

// Roles a user acts on (buttons, check boxes, list and tree items, tabs).
inline bool isControlRole(QAccessible::Role role) {
    switch (role) {
        case QAccessible::Button:
        case QAccessible::CheckBox:
        case QAccessible::RadioButton:
        case QAccessible::ButtonMenu:
        case QAccessible::ButtonDropDown:
        case QAccessible::ListItem:
        case QAccessible::TreeItem:
        case QAccessible::Cell:
        case QAccessible::PageTab:
        case QAccessible::MenuItem:
        case QAccessible::Link:
            return true;
        default:
            return false;
    }
}

// The nodes under `root` that are shown: an invisible node is left out
// with everything under it, as a screen reader leaves it out.
inline std::vector<QAccessibleInterface *> shownNodes(QWidget *root) {
    std::vector<QAccessibleInterface *> out;
    std::function<void(QAccessibleInterface *, int)> walk = [&](QAccessibleInterface *node, int depth) {
        if (node == nullptr || !node->isValid() || depth > 64 || out.size() > 20000) return;
        if (node->state().invisible) return;
        out.push_back(node);
        const int n = node->childCount();
        for (int i = 0; i < n; ++i) walk(node->child(i), depth + 1);
    };
    walk(QAccessible::queryAccessibleInterface(root), 0);
    return out;
}

inline QString describeNode(QAccessibleInterface *node) {
    QString where;
    if (QObject *o = node->object())
        where = QString::fromLatin1(o->metaObject()->className()) + QLatin1Char('/') + o->objectName();
    return QStringLiteral("%1 role 0x%2 \"%3\"")
        .arg(where)
        .arg(int(node->role()), 0, 16)
        .arg(node->text(QAccessible::Name));
}

inline bool isDefaultAction(const QString &name) {
    return name == QAccessibleActionInterface::pressAction() ||
           name == QAccessibleActionInterface::toggleAction() ||
           name == QAccessibleActionInterface::showMenuAction();
}

// What the shown controls under `root` lack: a name; when enabled, a
// default action (press or toggle first); a button's checkable and checked
// state as the button has them.
inline QStringList accessibilityProblems(QWidget *root) {
    QStringList problems;
    for (QAccessibleInterface *node : shownNodes(root)) {
        if (!isControlRole(node->role())) continue;
        const QAccessible::State st = node->state();
        if (node->text(QAccessible::Name).trimmed().isEmpty()) problems << describeNode(node) + ": no name";
        if (!st.disabled) {
            QAccessibleActionInterface *actions = node->actionInterface();
            const QStringList names = actions != nullptr ? actions->actionNames() : QStringList();
            if (names.isEmpty() || !isDefaultAction(names.front()))
                problems << describeNode(node) + ": no default action (" + names.join(QLatin1Char(',')) + ")";
        }
        if (auto *button = qobject_cast<QAbstractButton *>(node->object()); button && button->isCheckable()) {
            if (!st.checkable || bool(st.checked) != button->isChecked())
                problems << describeNode(node) + ": checked state not exposed";
        }
    }
    return problems;
}

// The shown control under `root` named `name`; null when there is none.
inline QAccessibleInterface *shownControl(QWidget *root, const QString &name) {
    for (QAccessibleInterface *node : shownNodes(root)) {
        if (isControlRole(node->role()) && node->text(QAccessible::Name) == name) return node;
    }
    return nullptr;
}

// Any shown node under `root` named `name` (controls and texts).
inline QAccessibleInterface *shownNode(QWidget *root, const QString &name) {
    for (QAccessibleInterface *node : shownNodes(root)) {
        if (node->text(QAccessible::Name) == name) return node;
    }
    return nullptr;
}

// Runs the action `action` (the default one when empty) of the shown control
// named `name`; false when there is no such control or action.
inline bool actOn(QWidget *root, const QString &name, const QString &action = QString()) {
    QAccessibleInterface *node = shownControl(root, name);
    if (node == nullptr || node->actionInterface() == nullptr) return false;
    const QStringList names = node->actionInterface()->actionNames();
    const QString chosen = action.isEmpty() ? (names.isEmpty() ? QString() : names.front()) : action;
    if (chosen.isEmpty() || !names.contains(chosen)) return false;
    node->actionInterface()->doAction(chosen);
    return true;
}

}  // namespace viewer_test
