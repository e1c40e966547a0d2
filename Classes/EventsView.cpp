#include "Classes/EventsView.h"

EventsView::EventsView(const QRect &frame, ZelViewController *, QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("eventsView"));
    setAccessibleName(tr("Events"));
    setGeometry(frame);
}
