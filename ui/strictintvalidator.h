#pragma once

#include <QIntValidator>

// A QIntValidator that refuses a number above top() as soon as it is typed;
// QIntValidator lets it stand while it has no more digits than top().
class StrictIntValidator : public QIntValidator
{
    Q_OBJECT

public:
    StrictIntValidator(int bottom, int top, QObject *parent = nullptr);

    State validate(QString &input, int &pos) const override;
};
