/*
 * Builds the model picker: a list model holding ready-made rows, a delegate that paints them, and
 * the sheet that ties both to the application and the session. Changes to the search, the filter,
 * the catalog or the session lead to rebuild(), which picks one page of the stack and replaces the
 * rows as a whole. Prices take a separate path: rows in view request them, and their arrival only
 * repaints the list. A click or a key press on a row ends in activate(), which applies the choice
 * and closes the sheet.
 */
#include "views/sheets/ModelPickerSheet.h"

#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "theme/Fonts.h"
#include "theme/Metrics.h"
#include "theme/Symbols.h"
#include "views/components/Divider.h"
#include "views/components/SymbolIcon.h"
#include "views/components/Pill.h"
#include "views/sheets/ModelPickerLists.h"
#include "views/sheets/SheetParts.h"
#include "views/shell/ThemedLabel.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace quelvar {

namespace {

constexpr int headerSpacing = 10;
constexpr int searchSpacing = 10;
constexpr int capsuleSpacing = 6;
constexpr int capsulePaddingH = 12;
constexpr int capsulePaddingV = 8;
constexpr int iconSize = 14;
constexpr int checkSize = 16;
constexpr int rowSpacing = 10;
constexpr int rowInsetH = 14;
constexpr int lineSpacing = 3;
constexpr int badgeSpacing = 6;
constexpr int priceGap = 8;
constexpr int listInset = 8;
constexpr qreal rowRadius = 8;
constexpr qreal priceCaptionSize = 9;
constexpr int statePadding = 40;
constexpr int errorSymbolSize = 34;

// The search field's capsule: inset fill and a hairline border.
class SearchCapsule final : public QWidget {
public:
    explicit SearchCapsule(QWidget *parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The pen is centred on the outline, so half a pixel of inset keeps a border up to one
        // pixel wide inside the widget instead of being clipped at its edge.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        // Half the height turns both ends into semicircles, whatever height the layout gives the
        // capsule.
        const qreal radius = r.height() / 2;
        p.setPen(QPen(Theme::color(ColorRole::border), Metrics::hairline));
        p.setBrush(Theme::color(ColorRole::surfaceInset));
        p.drawRoundedRect(r, radius, radius);
    }
};

// The delegate both measures and draws with this font and the two below. Taking them from one
// place keeps the computed text heights equal to the drawn ones.
QFont nameFont()
{
    return Fonts::style(TextStyle::body, QFont::Medium);
}

QFont idFont()
{
    return Fonts::monospacedStyle(TextStyle::caption2);
}

QFont captionFont()
{
    return Fonts::style(TextStyle::caption2);
}

// Uses only the left edge and the vertical centre of `box`; the symbol itself is always checkSize
// square. For a box from y 0 with height 50 the centre is 24, so the symbol starts at y 16. `dpr`
// is passed on so that the pixmap suits the screen's pixel density.
void drawCheck(QPainter &p, const QRect &box, bool selected, qreal dpr)
{
    const QString symbol = selected ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("circle");
    const ThemeColor color = selected ? ThemeColor(ColorRole::accent) : ThemeColor(ColorRole::textSecondary);
    const QRect target(box.left(), box.center().y() - checkSize / 2, checkSize, checkSize);
    p.drawPixmap(target, Symbols::pixmap(symbol, checkSize, color, dpr));
}

} // namespace

// ---- model

ModelPickerModel::ModelPickerModel(AppModel &app, QObject *parent) : QAbstractListModel(parent), m_app(app) {}

// A reset makes attached views drop their current index and selection. rebuild() therefore notes
// the keyboard's row before this call and sets it again afterwards.
void ModelPickerModel::setItems(QList<Item> items)
{
    beginResetModel();
    m_items = std::move(items);
    endResetModel();
}

// Finds the row that stands for the same choice after the items were replaced. The auto row is
// matched by kind alone, a model by its id, so a model whose other details or tick changed is
// still found. Headers never match, and -1 means the choice is no longer listed.
int ModelPickerModel::rowOf(const Item &item) const
{
    for (int row = 0; row < m_items.size(); ++row) {
        const Item &listed = m_items.at(row);
        if (item.kind != Kind::header && listed.kind == item.kind &&
            (item.kind == Kind::autoRow || listed.model.id == item.model.id))
            return row;
    }
    return -1;
}

int ModelPickerModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat: only the invalid root index has rows.
    return parent.isValid() ? 0 : int(m_items.size());
}

QVariant ModelPickerModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_items.size())
        return {};
    const Item &item = m_items.at(index.row());
    switch (role) {
    case KindRole:
        return int(item.kind);
    case Qt::DisplayRole:
        return item.kind == Kind::header    ? item.header
               : item.kind == Kind::autoRow ? QStringLiteral("Auto")
                                            : ModelPickerLists::modelName(item.model);
    case Qt::AccessibleTextRole:
        if (item.kind == Kind::modelRow)
            return ModelPickerLists::accessibleName(item.model);
        return item.kind == Kind::autoRow ? QStringLiteral("Auto, automatic routing") : item.header;
    case ModelIDRole:
        return item.model.id;
    case SelectedRole:
        return item.selected;
    // Texts only. The delegate also needs each badge's symbol and tint, so it takes the badges
    // from the item itself.
    case BadgesRole: {
        QStringList texts;
        if (item.kind == Kind::modelRow)
            for (const ModelPickerLists::Badge &b : ModelPickerLists::badges(item.model))
                texts << b.text;
        return texts;
    }
    case PriceRole: {
        if (item.kind != Kind::modelRow)
            return QStringList();
        // Looked up on each read rather than stored in the item, so a price that arrives later
        // needs only a repaint and no rebuild.
        const auto it = m_app.pricing().constFind(item.model.id);
        // A model without a known price ends up as an empty list, which tells the delegate to
        // leave out the price block.
        const auto lines = ModelPickerLists::priceLines(
            it == m_app.pricing().constEnd() ? std::nullopt : std::optional<ModelPricing>(*it));
        return lines ? *lines : QStringList();
    }
    default:
        return {};
    }
}

// Headers get no flags, so the keyboard and the mouse cannot choose them. enabledRowNear() and the
// Down key in eventFilter() use the same flag to skip them.
Qt::ItemFlags ModelPickerModel::flags(const QModelIndex &index) const
{
    if (!index.isValid() || m_items.at(index.row()).kind == Kind::header)
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

// ---- delegate

ModelPickerDelegate::ModelPickerDelegate(QObject *parent) : QStyledItemDelegate(parent) {}

QSize ModelPickerDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    // The heights are fixed by kind, which is why the list must not assume uniform item sizes.
    // paint() centres its text block within the height given here.
    const auto kind = ModelPickerModel::Kind(index.data(ModelPickerModel::KindRole).toInt());
    const int h = kind == ModelPickerModel::Kind::header    ? headerHeight
                  : kind == ModelPickerModel::Kind::autoRow ? autoRowHeight
                                                            : modelRowHeight;
    return QSize(option.rect.width(), h);
}

void ModelPickerDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QPainter &p = *painter;
    // Each way out of this method needs its own restore(): the header branch, the auto row branch
    // and the end. Without it, the font, pen and brush set here would carry over into whatever is
    // painted next.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const auto kind = ModelPickerModel::Kind(index.data(ModelPickerModel::KindRole).toInt());
    const QRect r = option.rect.adjusted(listInset, 0, -listInset, 0);
    // The fallback of 1.0 covers a painter that has no device.
    const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;

    // A header has no card and no check mark. Its text sits at the bottom of the row, 4 pixels up,
    // so that it stands close to the rows it heads.
    if (kind == ModelPickerModel::Kind::header) {
        p.setFont(Fonts::style(TextStyle::footnote, QFont::DemiBold));
        p.setPen(Theme::color(ColorRole::textSecondary));
        p.drawText(r.adjusted(rowInsetH, 0, -rowInsetH, -4), Qt::AlignLeft | Qt::AlignBottom,
                   index.data(Qt::DisplayRole).toString());
        p.restore();
        return;
    }

    // The row's card, with the hover and keyboard highlight.
    const bool current = option.state & QStyle::State_HasFocus || option.state & QStyle::State_Selected;
    const bool hovered = option.state & QStyle::State_MouseOver;
    QColor fill = Theme::color(ColorRole::surface);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(r).adjusted(0, 1, 0, -1), rowRadius, rowRadius);
    // The accent is translucent and goes over the card already painted, so the surface colour
    // shows through. A current row keeps the stronger tint while the mouse is over it.
    if (current || hovered) {
        p.setBrush(Theme::color(ColorRole::accent, current ? 0.14 : 0.07));
        p.drawRoundedRect(QRectF(r).adjusted(0, 1, 0, -1), rowRadius, rowRadius);
    }

    const QRect content = r.adjusted(rowInsetH, 4, -rowInsetH, -4);
    const bool selected = index.data(ModelPickerModel::SelectedRole).toBool();
    drawCheck(p, QRect(content.left(), content.top(), checkSize, content.height()), selected, dpr);
    // Left edge of whatever follows the check mark. For a row starting at 0 the content begins at
    // 8 + 14 = 22, so x is 22 + 16 + 10 = 48.
    int x = content.left() + checkSize + rowSpacing;

    if (kind == ModelPickerModel::Kind::autoRow) {
        const QRect wand(x, content.center().y() - iconSize / 2, iconSize, iconSize);
        p.drawPixmap(wand, Symbols::pixmap(QStringLiteral("wand.and.stars"), iconSize, ColorRole::accent, dpr));
        // The wand takes its own column, so the auto row's text starts 14 + 10 = 24 pixels further
        // right than a model's name.
        x += iconSize + rowSpacing;
        const QFontMetrics nameMetrics(nameFont());
        const QFontMetrics captionMetrics(captionFont());
        const int textWidth = content.right() - x - priceGap;
        const QString description = QStringLiteral("Route on the first prompt \u2014 light asks go to a fast, cheap "
                                                   "model; real work uses your default.");
        // The description wraps rather than being cut.
        const QRect described = captionMetrics.boundingRect(QRect(0, 0, textWidth, 1000), Qt::TextWordWrap,
                                                            description);
        // Height of both texts with the gap between them, so that they are centred as one block. A
        // name 17 high over a description wrapped to 26 gives 17 + 3 + 26 = 46, and the block
        // starts 23 above the centre.
        const int block = nameMetrics.height() + lineSpacing + described.height();
        int y = content.center().y() - block / 2;
        p.setFont(nameFont());
        p.setPen(Theme::color(ColorRole::textPrimary));
        p.drawText(QRect(x, y, textWidth, nameMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("Auto"));
        y += nameMetrics.height() + lineSpacing;
        p.setFont(captionFont());
        p.setPen(Theme::color(ColorRole::textSecondary));
        p.drawText(QRect(x, y, textWidth, described.height()), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                   description);
        p.restore();
        return;
    }

    // A model row: name, id, badges; the price block at the trailing edge.
    const QStringList prices = index.data(ModelPickerModel::PriceRole).toStringList();
    // Right limit for the name, the id and the badges. The price block, when there is one, moves
    // it to the left.
    int right = content.right();
    // A list that is not empty holds three lines, as priceLines() makes them, so the fixed
    // positions below exist.
    if (!prices.isEmpty()) {
        const QFont priceFont = Fonts::monospacedDigits(captionFont());
        const QFont perFont = Fonts::system(priceCaptionSize);
        const QFontMetrics pm(priceFont);
        const QFontMetrics cm(perFont);
        // The widest of the three lines sets the column's width, each measured in the font it is
        // drawn with, so none of them is cut.
        const int w = std::max({pm.horizontalAdvance(prices[0]), pm.horizontalAdvance(prices[1]),
                                cm.horizontalAdvance(prices[2])});
        // Two price lines and the smaller caption; the 2 stands for the one-pixel gaps added to y
        // after each price line.
        const int block = 2 * pm.height() + cm.height() + 2;
        int y = content.center().y() - block / 2;
        const QRect column(right - w, y, w, block);
        p.setFont(priceFont);
        p.setPen(Theme::color(ColorRole::textSecondary));
        p.drawText(QRect(column.left(), y, w, pm.height()), Qt::AlignRight | Qt::AlignVCenter, prices[0]);
        y += pm.height() + 1;
        p.drawText(QRect(column.left(), y, w, pm.height()), Qt::AlignRight | Qt::AlignVCenter, prices[1]);
        y += pm.height() + 1;
        p.setFont(perFont);
        p.setPen(Theme::color(ColorRole::textTertiary));
        p.drawText(QRect(column.left(), y, w, cm.height()), Qt::AlignRight | Qt::AlignVCenter, prices[2]);
        // The texts and badges end before the price column, so a long name is elided instead of
        // running under the prices.
        right = column.left() - priceGap;
    } else {
        right -= priceGap;
    }

    // In a very narrow row the limit can fall left of x; a negative width must not reach the text
    // rectangles.
    const int textWidth = std::max(0, right - x);
    const QFontMetrics nameMetrics(nameFont());
    const QFontMetrics idMetrics(idFont());
    // Measured on a sample text rather than on the row's badges, so the block has the same height
    // in each model row. Rounding up keeps a fractional pill height from being cut.
    const int pillHeight = int(std::ceil(Pill::measure(QStringLiteral("x"), QString()).height()));
    const int block = nameMetrics.height() + lineSpacing + idMetrics.height() + lineSpacing + pillHeight;
    int y = content.center().y() - block / 2;
    const QModelIndex modelIndex = index;
    const QString name = modelIndex.data(Qt::DisplayRole).toString();
    p.setFont(nameFont());
    p.setPen(Theme::color(ColorRole::textPrimary));
    p.drawText(QRect(x, y, textWidth, nameMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
               nameMetrics.elidedText(name, Qt::ElideRight, textWidth));
    y += nameMetrics.height() + lineSpacing;
    p.setFont(idFont());
    p.setPen(Theme::color(ColorRole::textSecondary));
    const QString id = modelIndex.data(ModelPickerModel::ModelIDRole).toString();
    // Elided in the middle, so that both the beginning and the end of a long id stay readable; the
    // name above loses its end instead.
    p.drawText(QRect(x, y, textWidth, idMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
               idMetrics.elidedText(id, Qt::ElideMiddle, textWidth));
    y += idMetrics.height() + lineSpacing;

    // The roles do not carry a badge's symbol and tint, so the items are read directly. With
    // another kind of model the cast gives null and the row is painted without badges.
    const auto *model = qobject_cast<const ModelPickerModel *>(index.model());
    if (model) {
        // Kept as a real number because the pills' widths are not whole pixels; rounding each step
        // would add up along the row.
        qreal bx = x;
        for (const ModelPickerLists::Badge &badge :
             ModelPickerLists::badges(model->items().at(index.row()).model)) {
            const QSizeF size = Pill::measure(badge.text, badge.symbol);
            // Stops at the first pill that would cross the limit, even if a later one were narrow
            // enough, so the badges shown are always the first ones of the list.
            if (bx + size.width() > right)
                break;
            Pill::paint(p, QRectF(QPointF(bx, y), size), badge.text, badge.symbol, badge.tint);
            bx += size.width() + badgeSpacing;
        }
    }
    p.restore();
}

// ---- sheet

ModelPickerSheet::ModelPickerSheet(ChatSession &session, AppModel &app, QWidget *parent)
    : Sheet(QSize(width, height), parent), m_session(&session), m_app(app)
{
    setObjectName(QStringLiteral("model-picker.sheet"));
    setWindowTitle(QStringLiteral("Choose a model"));
    setAccessibleName(QStringLiteral("Choose a model"));

    // The header and the divider keep their natural height; the stack below them has the stretch
    // and takes the rest of the sheet.
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QVBoxLayout;
    SheetParts::padHeader(header);
    header->setSpacing(headerSpacing);
    auto *titleRow = new QHBoxLayout;
    titleRow->addWidget(
        new ThemedLabel(QStringLiteral("Choose a model"), ColorRole::textPrimary, SheetParts::headlineFont(), this));
    titleRow->addStretch(1);
    m_refresh = new QToolButton(this);
    m_refresh->setObjectName(QStringLiteral("model-picker.refresh"));
    m_refresh->setAutoRaise(true);
    m_refresh->setToolTip(QStringLiteral("Refresh catalog"));
    m_refresh->setAccessibleName(QStringLiteral("Refresh catalog"));
    m_refresh->setIconSize(QSize(iconSize, iconSize));
    m_refresh->setIcon(Symbols::tintedIcon(QStringLiteral("arrow.clockwise"), iconSize, ColorRole::textSecondary));
    connect(m_refresh, &QToolButton::clicked, this, &ModelPickerSheet::refresh);
    titleRow->addWidget(m_refresh);
    m_done = SheetParts::doneButton(QStringLiteral("model-picker.done"), this);
    connect(m_done, &QPushButton::clicked, this, &Sheet::dismiss);
    titleRow->addWidget(m_done);
    header->addLayout(titleRow);

    auto *searchRow = new QHBoxLayout;
    searchRow->setSpacing(searchSpacing);
    auto *capsule = new SearchCapsule(this);
    auto *capsuleRow = new QHBoxLayout(capsule);
    capsuleRow->setContentsMargins(capsulePaddingH, capsulePaddingV, capsulePaddingH, capsulePaddingV);
    capsuleRow->setSpacing(capsuleSpacing);
    capsuleRow->addWidget(
        new SymbolIcon(QStringLiteral("magnifyingglass"), iconSize, ColorRole::textTertiary, capsule));
    m_search = new QLineEdit(capsule);
    m_search->setObjectName(QStringLiteral("model-picker.search"));
    m_search->setAccessibleName(QStringLiteral("Search models"));
    m_search->setFrame(false);
    m_search->setAttribute(Qt::WA_MacShowFocusRect, false);
    // With a transparent base and no frame, the capsule's own fill and border show through and the
    // field looks like a part of it.
    QPalette clear = m_search->palette();
    clear.setColor(QPalette::Base, Qt::transparent);
    m_search->setPalette(clear);
    // Lets eventFilter() see the Down key before the field does, to move the focus into the list.
    m_search->installEventFilter(this);
    capsuleRow->addWidget(m_search, 1);
    searchRow->addWidget(capsule, 1);
    m_verified = new QPushButton(QStringLiteral("Verified"), this);
    m_verified->setObjectName(QStringLiteral("model-picker.verified"));
    m_verified->setCheckable(true);
    // An auto-default button could be pressed by Return typed elsewhere in a dialog, for instance
    // in the search field.
    m_verified->setAutoDefault(false);
    m_verified->setToolTip(QStringLiteral("Show models verified with a real Quelvar coding-agent run"));
    m_verified->setFont(Fonts::style(TextStyle::callout));
    searchRow->addWidget(m_verified);
    header->addLayout(searchRow);
    column->addLayout(header);
    column->addWidget(new Divider(this));

    // Holds four pages: spinner, error, no results and the list. Only rebuild() switches between
    // them, together with m_content, so the two stay in step.
    m_stack = new QStackedWidget(this);
    column->addWidget(m_stack, 1);

    m_loadingPage = SheetParts::addSpinnerPage(m_stack, QStringLiteral("model-picker.spinner"),
                                               QStringLiteral("Loading models\u2026"));

    m_errorPage = new QWidget(m_stack);
    auto *error = new QVBoxLayout(m_errorPage);
    error->setContentsMargins(statePadding, statePadding, statePadding, statePadding);
    error->setSpacing(headerSpacing);
    error->addStretch(1);
    error->addWidget(
        new SymbolIcon(QStringLiteral("wifi.exclamationmark"), errorSymbolSize, ColorRole::warning, m_errorPage), 0,
        Qt::AlignHCenter);
    auto *errorTitle = new ThemedLabel(QStringLiteral("Couldn't load models"), ColorRole::textPrimary,
                                       SheetParts::headlineFont(), m_errorPage);
    errorTitle->setAlignment(Qt::AlignCenter);
    error->addWidget(errorTitle);
    // Empty until rebuild() finds an error to show, which then fills it in before the page
    // appears.
    m_errorText = new ThemedLabel(QString(), ColorRole::textSecondary, Fonts::style(TextStyle::caption), m_errorPage);
    m_errorText->setAlignment(Qt::AlignCenter);
    m_errorText->setWordWrap(true);
    error->addWidget(m_errorText);
    m_retry = new QPushButton(QStringLiteral("Retry"), m_errorPage);
    m_retry->setObjectName(QStringLiteral("model-picker.retry"));
    m_retry->setAutoDefault(false);
    // Takes the same path as the refresh button in the header.
    connect(m_retry, &QPushButton::clicked, this, &ModelPickerSheet::refresh);
    error->addWidget(m_retry, 0, Qt::AlignHCenter);
    error->addStretch(1);
    m_stack->addWidget(m_errorPage);

    m_noResultsPage = new QWidget(m_stack);
    auto *none = new QVBoxLayout(m_noResultsPage);
    none->setContentsMargins(statePadding, statePadding, statePadding, statePadding);
    none->setSpacing(headerSpacing);
    none->addStretch(1);
    none->addWidget(
        new SymbolIcon(QStringLiteral("magnifyingglass"), errorSymbolSize, ColorRole::textTertiary, m_noResultsPage), 0,
        Qt::AlignHCenter);
    // The text names the search, so rebuild() writes it anew each time this page is chosen.
    m_noResults = new ThemedLabel(QString(), ColorRole::textPrimary, SheetParts::headlineFont(), m_noResultsPage);
    m_noResults->setAlignment(Qt::AlignCenter);
    m_noResults->setWordWrap(true);
    none->addWidget(m_noResults);
    auto *hint = new ThemedLabel(QStringLiteral("Check the spelling or try a new search."), ColorRole::textSecondary,
                                 Fonts::style(TextStyle::caption), m_noResultsPage);
    hint->setAlignment(Qt::AlignCenter);
    none->addWidget(hint);
    none->addStretch(1);
    m_stack->addWidget(m_noResultsPage);

    m_list = new QListView(m_stack);
    m_list->setObjectName(QStringLiteral("model-picker.list"));
    m_list->setAccessibleName(QStringLiteral("Models"));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setUniformItemSizes(false);
    m_list->setMouseTracking(true);
    // With scrolling by pixels a row can be partly in view; requestVisiblePrices() counts such a
    // row as visible.
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->viewport()->setAutoFillBackground(false);
    m_list->setAutoFillBackground(false);
    m_model = new ModelPickerModel(app, this);
    m_list->setModel(m_model);
    // A view does not take ownership of its delegate, so the delegate is given the list as its
    // parent.
    m_list->setItemDelegate(new ModelPickerDelegate(m_list));
    // The filter serves two ends: Return, Enter and Space choose the current row, and a resize or
    // show event schedules another look at the visible prices.
    m_list->installEventFilter(this);
    connect(m_list, &QListView::clicked, this, &ModelPickerSheet::activate);
    connect(m_list->verticalScrollBar(), &QScrollBar::valueChanged, this, &ModelPickerSheet::scheduleVisiblePrices);
    m_stack->addWidget(m_list);

    // These connections come after all the widgets are made, since rebuild() touches the search
    // field, the buttons, the pages and the list.
    connect(m_search, &QLineEdit::textChanged, this, &ModelPickerSheet::rebuild);
    connect(m_verified, &QPushButton::toggled, this, &ModelPickerSheet::rebuild);
    connect(&app, &AppModel::modelsChanged, this, &ModelPickerSheet::rebuild);
    connect(&app, &AppModel::modelsLoadingChanged, this, &ModelPickerSheet::rebuild);
    connect(&app, &AppModel::modelsErrorChanged, this, &ModelPickerSheet::rebuild);
    // Repainting is enough, as the rows read their prices when painted. A rebuild would reset the
    // model and clear the set of visible ids for no gain.
    connect(&app, &AppModel::pricingChanged, m_list->viewport(), qOverload<>(&QWidget::update));
    connect(&session, &ChatSession::threadIdChanged, this, &ModelPickerSheet::rebuild);
    connect(&session, &ChatSession::statusChanged, this, &ModelPickerSheet::rebuild);
    connect(&session, &ChatSession::autoRouteChanged, this, &ModelPickerSheet::rebuild);
    connect(&session, &ChatSession::modelIDChanged, this, &ModelPickerSheet::rebuild);

    // Fills the sheet before it is first shown, from whatever the application already has. A
    // catalog loaded earlier is therefore listed at once, without a spinner.
    rebuild();
}

void ModelPickerSheet::present()
{
    open();
}

void ModelPickerSheet::showEvent(QShowEvent *event)
{
    Sheet::showEvent(event);
    // Show events can come more than once, for example after the window was hidden. Only the first
    // one moves the focus and loads the catalog, so a search in progress is not disturbed.
    if (m_shown)
        return;
    m_shown = true;
    m_search->setFocus();
    m_app.loadModels(false);
}

void ModelPickerSheet::refresh()
{
    m_app.loadModels(false);
}

// Works out the page and its rows from scratch from the current state of the application, the
// session, the search field and the filter. It has no memory of what changed, so each signal can
// lead here and repeated calls do no harm. Only the keyboard's row is carried over from the rows
// before.
void ModelPickerSheet::rebuild()
{
    // Without a session the sheet keeps the page and rows it has.
    if (!m_session)
        return;
    ChatSession &session = *m_session;
    const QList<BrenvaldiumModel> &catalog = m_app.models();
    // Counts the whole catalog, not the models left by the filter or the search.
    m_search->setPlaceholderText(ModelPickerLists::searchPlaceholder(catalog.size()));
    // Keeps the button from asking for another load while one is under way.
    m_refresh->setEnabled(!m_app.modelsLoading());

    const QString search = m_search->text();
    QList<ModelPickerModel::Item> items;
    const bool autoOn = session.autoRoute();
    auto modelItem = [&](const BrenvaldiumModel &model) {
        ModelPickerModel::Item item;
        item.kind = ModelPickerModel::Kind::modelRow;
        item.model = model;
        // While automatic routing is on no model is ticked, even the one the session holds. If the
        // auto row is not listed either, as during a search, the list shows no tick at all.
        item.selected = !autoOn && model.id == session.modelID();
        return item;
    };

    // The spinner and the error page appear only while there is nothing to list. When a reload
    // runs or fails with a catalog present, the known models stay on screen and can still be
    // chosen.
    if (m_app.modelsLoading() && catalog.isEmpty()) {
        m_content = Content::loading;
    } else if (m_app.modelsError() && catalog.isEmpty()) {
        m_content = Content::error;
        m_errorText->setText(*m_app.modelsError());
    } else {
        // An empty catalog with neither a load nor an error also arrives here, and the list then
        // holds the auto row at most.
        const QList<BrenvaldiumModel> filtered = ModelPickerLists::codexFiltered(catalog, m_verified->isChecked());
        if (!search.isEmpty()) {
            // Searching works on the filtered models, so with "Verified" on, a match that is not
            // verified stays hidden and may leave no results.
            const QList<BrenvaldiumModel> ranked = ModelPickerLists::rankedResults(filtered, search);
            if (ranked.isEmpty()) {
                m_content = Content::noResults;
                m_noResults->setText(QStringLiteral("No results for \u201C%1\u201D").arg(search));
            } else {
                m_content = Content::list;
                ModelPickerModel::Item header;
                header.header = QStringLiteral("Results");
                items << header;
                for (const BrenvaldiumModel &model : ranked)
                    items << modelItem(model);
            }
        } else {
            m_content = Content::list;
            // Listed only while the choice could take effect. A search leaves the row out
            // altogether, since it is not a model to be matched.
            if (ModelPickerLists::canChangeModel(session)) {
                ModelPickerModel::Item autoRow;
                autoRow.kind = ModelPickerModel::Kind::autoRow;
                autoRow.selected = autoOn;
                items << autoRow;
            }
            for (const QString &provider : ModelPickerLists::groupedProviders(filtered)) {
                ModelPickerModel::Item header;
                header.header = ModelPickerLists::sectionHeader(provider);
                items << header;
                // One pass over the models for each provider keeps the catalog's order within a
                // section. A catalog of A1, B1, A2 becomes header A, A1, A2, header B, B1.
                for (const BrenvaldiumModel &model : filtered)
                    if (model.provider() == provider)
                        items << modelItem(model);
            }
        }
    }

    switch (m_content) {
    case Content::loading:
        m_stack->setCurrentWidget(m_loadingPage);
        break;
    case Content::error:
        m_stack->setCurrentWidget(m_errorPage);
        break;
    case Content::noResults:
        m_stack->setCurrentWidget(m_noResultsPage);
        break;
    case Content::list:
        m_stack->setCurrentWidget(m_list);
        break;
    }
    if (m_content == Content::list) {
        // The keyboard's row outlives the rebuild: the same model (or the
        // auto row) where it is still listed, else the row that now stands
        // in its place.
        const QModelIndex current = m_list->currentIndex();
        // Copied before setItems() replaces the items, since a reference into the old list would
        // no longer be valid. On the first build there is no current row and nothing is restored.
        const std::optional<ModelPickerModel::Item> was =
            current.isValid() ? std::optional(m_model->items().at(current.row())) : std::nullopt;
        m_model->setItems(std::move(items));
        if (was) {
            const int same = m_model->rowOf(*was);
            // The old index serves only for its row number here. If row 5 was current, its model
            // is gone and 4 rows remain, the search ends at the last row that can be chosen.
            const int row = same >= 0 ? same : ModelPickerLists::enabledRowNear(*m_model, current.row());
            if (row >= 0)
                m_list->setCurrentIndex(m_model->index(row));
        }
        // Makes the rows in view count as new, so each asks for its price again after a rebuild.
        // The request is put off, because the list has not laid out the new rows yet.
        m_visibleIDs.clear();
        scheduleVisiblePrices();
    } else {
        // No rows stay behind a page that hides them, so rowTexts() is empty then. The keyboard's
        // row is lost with them and is not restored when the list returns.
        m_model->setItems({});
    }
}

// Serves both the mouse and the keyboard. The list may have no current row when a key is pressed,
// and a closed sheet may still receive events, so both cases are turned away. A header falls
// through both branches and does nothing.
void ModelPickerSheet::activate(const QModelIndex &index)
{
    if (!index.isValid() || !m_session || isDismissed())
        return;
    // A copy, not a reference: applying the choice changes the session, whose signals lead to
    // rebuild(), and that replaces the items while this one is still in use.
    const ModelPickerModel::Item item = m_model->items().at(index.row());
    if (item.kind == ModelPickerModel::Kind::autoRow) {
        // If the session has locked its model in the meantime, the choice is refused and the sheet
        // stays open.
        if (ModelPickerLists::chooseAuto(*m_session))
            dismiss();
    } else if (item.kind == ModelPickerModel::Kind::modelRow) {
        // A model row closes the sheet in any case, since the application's default is set even
        // where the session keeps its model.
        ModelPickerLists::choose(m_app, *m_session, item.model);
        dismiss();
    }
}

// Joins many triggers into one pass. Scrolling can report a new value for every few pixels; the
// flag lets only the first of them start a timer until that timer fires.
void ModelPickerSheet::scheduleVisiblePrices()
{
    if (m_pricesScheduled)
        return;
    m_pricesScheduled = true;
    // A delay of zero runs the pass from the event loop, after the work in hand. With the sheet as
    // its context, the call is dropped if the sheet is destroyed first.
    QTimer::singleShot(0, this, [this] {
        // Cleared before the request, so a trigger that comes while it runs can schedule the next
        // pass.
        m_pricesScheduled = false;
        requestVisiblePrices();
    });
}

void ModelPickerSheet::requestVisiblePrices()
{
    // A pass made while the list is hidden asks for nothing. The list's show event schedules
    // another one, so these rows are not forgotten.
    if (m_content != Content::list || !m_list->isVisible())
        return;
    // A row asks for its price when it comes into view, not on each paint.
    QSet<QString> visible;
    // Row rectangles are given in the viewport's coordinates too, so the two compare directly and
    // the scroll position needs no handling here.
    const QRect area = m_list->viewport()->rect();
    for (int row = 0; row < m_model->rowCount(); ++row) {
        const QModelIndex index = m_model->index(row);
        const QRect r = m_list->visualRect(index);
        // Rows scrolled off above the viewport end at a negative y and are passed over.
        if (!r.isValid() || r.bottom() < area.top())
            continue;
        // Rows run from top to bottom, so nothing after the first row below the viewport can be
        // visible. In a viewport 300 high, a row starting at 300 ends the loop.
        if (r.top() > area.bottom())
            break;
        const QString id = index.data(ModelPickerModel::ModelIDRole).toString();
        if (m_model->items().at(row).kind == ModelPickerModel::Kind::modelRow)
            visible.insert(id);
    }
    // Asks only for ids that were not visible at the last pass: going from a, b to b, c asks for
    // c.
    for (const QString &id : visible)
        if (!m_visibleIDs.contains(id))
            m_app.loadPricing(id);
    // Replaced rather than added to, so a model that left the view and returns asks again.
    m_visibleIDs = visible;
}

QString ModelPickerSheet::noResultsText() const
{
    return m_noResults->text();
}

QString ModelPickerSheet::errorText() const
{
    return m_errorText->text();
}

// Gives one text per row in list order, headers included. Models appear by id rather than by name,
// so two models with the same name can be told apart.
QStringList ModelPickerSheet::rowTexts() const
{
    QStringList out;
    for (const ModelPickerModel::Item &item : m_model->items()) {
        switch (item.kind) {
        case ModelPickerModel::Kind::header:
            out << item.header;
            break;
        case ModelPickerModel::Kind::autoRow:
            out << QStringLiteral("Auto");
            break;
        case ModelPickerModel::Kind::modelRow:
            out << item.model.id;
            break;
        }
    }
    return out;
}

bool ModelPickerSheet::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        // Only when the list is showing; on the other pages the key goes on to the field as usual.
        if (watched == m_search && key->key() == Qt::Key_Down && m_content == Content::list) {
            m_list->setFocus();
            // Starts at the first row that can be chosen, which skips a leading header such as
            // "Results". If there is none, the list still gets the focus but no row becomes
            // current.
            for (int row = 0; row < m_model->rowCount(); ++row) {
                const QModelIndex index = m_model->index(row);
                if (m_model->flags(index) & Qt::ItemIsEnabled) {
                    m_list->setCurrentIndex(index);
                    break;
                }
            }
            // The key has done its work, so the search field must not handle it as well.
            return true;
        }
        if (watched == m_list &&
            (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Space)) {
            activate(m_list->currentIndex());
            // Handled even when activate() found nothing to choose, so that the list and the sheet
            // do not act on the same key press.
            return true;
        }
    } else if (watched == m_list && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
        // A resize or a first showing brings rows into view without any scrolling, so the scroll
        // bar's signal alone would miss them.
        scheduleVisiblePrices();
    }
    // Whatever was not consumed above goes on to the base class, including the resize and show
    // events, which are only observed here.
    return Sheet::eventFilter(watched, event);
}

} // namespace quelvar
