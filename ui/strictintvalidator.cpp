/*
 * Tightens QIntValidator: an Intermediate entry that parses above top() becomes Invalid, and every
 * other verdict passes through unchanged.
 */
#include "ui/strictintvalidator.h"

StrictIntValidator::StrictIntValidator(int bottom, int top, QObject *parent)
    : QIntValidator(bottom, top, parent)
{}

QValidator::State StrictIntValidator::validate(QString &input, int &pos) const
{
    const State state = QIntValidator::validate(input, pos);
    if (state != Intermediate) {
        return state;
    }
    bool ok = false;
    const int value = locale().toInt(input, &ok);
    // With top 255, "300" comes back Intermediate, parses to 300 and is refused; an unparsable
    // entry or one below bottom() stays Intermediate.
    return ok && value > top() ? Invalid : state;
}
