// Alpha of a widget: its opacity effect, made (fully opaque) when it has none.
#pragma once

#include <QGraphicsOpacityEffect>
#include <QWidget>

inline QGraphicsOpacityEffect *opacityOf(QWidget *w) {
    auto *effect = qobject_cast<QGraphicsOpacityEffect *>(w->graphicsEffect());
    if (effect == nullptr) {
        effect = new QGraphicsOpacityEffect(w);
        effect->setOpacity(1.0);
        w->setGraphicsEffect(effect);
    }
    return effect;
}
