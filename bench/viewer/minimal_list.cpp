// The smallest Qt Widgets program that shows a list: one window, one list
// widget with three rows, the same fixed size as the viewer's phone window.
// It reports its first paint and its memory at rest like the viewer does.
#include <QApplication>
#include <QListWidget>

#include "Classes/PaintProbe.h"

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    QListWidget list;
    list.addItems({QStringLiteral("About"), QStringLiteral("Servers"), QStringLiteral("127.0.0.42")});
    list.setFixedSize(360, 640);
    reportFirstPaint(&list);
    list.show();
    return app.exec();
}
