#include "theme/AppStyle.h"

#include <QStyleFactory>
#include <QStyleOptionButton>

namespace quelvar {

AppStyle::AppStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

QSize AppStyle::sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                                 const QWidget *widget) const
{
    QSize result = QProxyStyle::sizeFromContents(type, option, size, widget);
    if (type != CT_PushButton)
        return result;
    const auto *button = qstyleoption_cast<const QStyleOptionButton *>(option);
    if (!button || button->text.isEmpty() || (button->features & QStyleOptionButton::Flat))
        return result;
    result.rwidth() += 2 * buttonPaddingH;
    result.setHeight(std::max(result.height(), buttonMinimumHeight));
    return result;
}

} // namespace quelvar
