#include "pose-format.h"

#include "oxel-report.h"

#include <QLocale>
#include <QStringList>

#include <cmath>

// The bars' and the text's full scales are the tracker's own.
using oxel_report::angle_scale;
using oxel_report::position_scale;

const std::array<axis_info, pose_size> axes = {{
    {"x", "", position_scale},
    {"y", "", position_scale},
    {"z", "", position_scale},
    {"yaw", "°", angle_scale},
    {"pitch", "°", angle_scale},
    {"roll", "°", angle_scale},
}};

QString format_axis_value(int axis, double value)
{
    // A just-negative value rounds to "-0.00"; show it as the zero it looks like.
    if (std::abs(value) < 0.005)
        value = 0.0;
    QString number;
    if (std::isnan(value))
        number = QStringLiteral("nan");
    else if (std::isinf(value))
        number = value < 0 ? QStringLiteral("-inf") : QStringLiteral("+inf");
    else
    {
        // A foreign plugin's value far out of scale keeps the width too:
        // fewer decimals, then one digit and the exponent (+1e+308).
        const QChar sign = value < 0 ? QLatin1Char('-') : QLatin1Char('+');
        for (int decimals = 2; decimals >= 0 && (number.isEmpty() || number.size() > 7); --decimals)
            number = sign + QString::number(std::abs(value), 'f', decimals);
        if (number.size() > 7)
            number = sign + QString::number(std::abs(value), 'e', 0);
    }
    return number.rightJustified(7) + QString::fromUtf8(axes[axis].unit);
}

QString text_line(const pose_values& pose, int updates_per_second)
{
    QString line;
    for (int i = 0; i < pose_size; ++i)
    {
        line += QStringLiteral("%1 %2").arg(QLatin1String(axes[i].name), format_axis_value(i, pose[i]));
        line += i == TZ ? QStringLiteral(" units   ") : QStringLiteral("  ");
    }
    line += updates_per_second < 0 ? QStringLiteral("  -- updates/s")
                                   : QStringLiteral("%1 updates/s").arg(updates_per_second, 4);
    return line;
}

QString live_line(const pose_values& pose, int updates_per_second, int columns)
{
    const QString full = text_line(pose, updates_per_second);
    // The last column is left free: a console moves to the next row once it
    // is written.
    if (columns <= 0 || full.size() < columns)
        return full;
    const QString rate = updates_per_second < 0 ? QStringLiteral("  --/s")
                                                : QStringLiteral("%1/s").arg(updates_per_second, 4);
    // One axis fewer is tried on each turn. With 30 columns, a field such as "x  +12.34" takes 9
    // characters and the rate 6, so three axes need 36 and two need 26: x and y are shown.
    for (int shown = pose_size; shown >= 0; --shown)
    {
        QStringList fields;
        for (int i = 0; i < shown; ++i)
            fields << QStringLiteral("%1 %2").arg(QLatin1String(axes[i].name), format_axis_value(i, pose[i]));
        fields << rate;
        const QString line = fields.join(QLatin1Char(' '));
        if (line.size() < columns)
            return line;
    }
    // Reached when not even the rate fits, that is with six columns or fewer for a rate of up to
    // four digits.
    return QString();
}

static QString exact(double v)
{
    return QString::number(v, 'g', QLocale::FloatingPointShortest);
}

QString csv_header()
{
    QStringList fields{QStringLiteral("t")};
    for (const axis_info& a : axes)
        fields << QLatin1String(a.name);
    return fields.join(QLatin1Char(','));
}

QString csv_line(double t, const pose_values& pose)
{
    QStringList fields{QString::number(t, 'f', 3)};
    // A NaN comes out here as the text "nan", whereas jsonl_line writes null.
    for (double v : pose)
        fields << exact(v);
    return fields.join(QLatin1Char(','));
}

QString jsonl_line(double t, const pose_values& pose)
{
    QStringList fields{QStringLiteral("\"t\":%1").arg(QString::number(t, 'f', 3))};
    // JSON has no NaN or infinity; a faulty plugin must not break the reader.
    for (int i = 0; i < pose_size; ++i)
        fields << QStringLiteral("\"%1\":%2").arg(QLatin1String(axes[i].name), std::isfinite(pose[i]) ? exact(pose[i]) : QStringLiteral("null"));
    return QLatin1Char('{') + fields.join(QLatin1Char(',')) + QLatin1Char('}');
}
