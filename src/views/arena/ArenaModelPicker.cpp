#include "views/arena/ArenaModelPicker.h"

#include "core/FuzzyMatch.h"
#include "core/ShortModelName.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "theme/AppStyle.h"
#include "theme/Fonts.h"
#include "theme/Symbols.h"
#include "theme/Theme.h"
#include "views/components/Divider.h"
#include "views/sheets/ModelPickerLists.h"
#include "views/sheets/Sheet.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QStyle>
#include <QStyleOptionToolButton>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>

namespace quelvar {

namespace ArenaPicker {

QList<BrenvaldiumModel> filtered(const QList<BrenvaldiumModel> &models, const QString &search)
{
    const QString query = FuzzyMatch::normalize(search);
    if (query.isEmpty())
        return models;
    struct Scored {
        int score;
        const BrenvaldiumModel *model;
    };
    std::vector<Scored> scored;
    scored.reserve(std::size_t(models.size()));
    for (const BrenvaldiumModel &model : models)
        if (const std::optional<int> s = ModelPickerLists::score(model, query))
            scored.push_back({*s, &model});
    std::stable_sort(scored.begin(), scored.end(), [](const Scored &a, const Scored &b) { return a.score > b.score; });
    QList<BrenvaldiumModel> out;
    out.reserve(qsizetype(scored.size()));
    for (const Scored &s : scored)
        out << *s.model;
    return out;
}

bool isLocked(const ChatSession &session)
{
    return !ModelPickerLists::canChangeModel(session);
}

} // namespace ArenaPicker

namespace {

constexpr int symbolPx = 9;
constexpr int labelSpacing = 5;
constexpr int rowRole = Qt::UserRole + 1;
constexpr int checkPx = 10;
// Room above the first row and below the last, scrolling with them, and
// between rows.
constexpr int listPaddingV = 4;
constexpr int rowGap = 1;
constexpr int rowPaddingV = 5;
constexpr int rowPaddingH = 10;

// The part of a row's cell the row shows in: the cell less the list's
// padding (first and last row) and the gap to the next row.
QRect rowArea(const QRect &cell, const QModelIndex &index)
{
    const bool first = index.row() == 0;
    const bool last = index.row() == index.model()->rowCount() - 1;
    return cell.adjusted(0, first ? listPaddingV : 0, 0, -(last ? listPaddingV : rowGap));
}

// A row: the model's name from the leading edge, the check at the trailing
// end, both inside the row's side padding; the row's highlight spans it whole.
class TrailingCheckDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyleOptionViewItem row = option;
        initStyleOption(&row, index);
        row.rect = rowArea(option.rect, index);
        QStyle *style = option.widget ? option.widget->style() : QApplication::style();
        style->drawPrimitive(QStyle::PE_PanelItemViewItem, &row, painter, option.widget);
        row.rect = row.rect.adjusted(rowPaddingH, 0, -rowPaddingH, 0);
        row.decorationPosition = QStyleOptionViewItem::Right;
        row.decorationAlignment = Qt::AlignRight | Qt::AlignVCenter;
        style->drawControl(QStyle::CE_ItemViewItem, &row, painter, option.widget);
    }
};

// The popup under the button; Escape and a click outside hide it.
class PickerPopup : public QFrame {
public:
    explicit PickerPopup(QWidget *parent) : QFrame(parent, Qt::Popup)
    {
        setFrameShape(QFrame::StyledPanel);
        setObjectName(QStringLiteral("arena.model-picker.popup"));
        // One field colour under the search and the list's inset alike.
        setBackgroundRole(QPalette::Base);
        setAutoFillBackground(true);
    }
};

} // namespace

ArenaModelPicker::ArenaModelPicker(std::shared_ptr<ChatSession> session, AppModel &app, QWidget *parent)
    : QToolButton(parent), m_session(std::move(session)), m_app(app)
{
    setObjectName(QStringLiteral("arena.model-picker"));
    setAutoRaise(true);
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setLayoutDirection(Qt::RightToLeft); // the name first, then the icon
    setFont(Fonts::style(TextStyle::callout, QFont::DemiBold));
    setFocusPolicy(Qt::StrongFocus);
    setIconSize(QSize(symbolPx, symbolPx));
    setProperty(AppStyle::toolIconSpacingProperty, labelSpacing);

    auto *popup = new PickerPopup(this);
    m_popup = popup;
    auto *column = new QVBoxLayout(popup);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_field = new QLineEdit(popup);
    m_field->setObjectName(QStringLiteral("arena.model-picker.search"));
    m_field->setPlaceholderText(QStringLiteral("Search models\u2026"));
    m_field->setFrame(false);
    m_field->setTextMargins(10, 10, 10, 10);
    m_field->setAccessibleName(QStringLiteral("Search models"));
    column->addWidget(m_field);
    column->addWidget(new Divider(popup));
    m_list = new QListWidget(popup);
    m_list->setObjectName(QStringLiteral("arena.model-picker.list"));
    m_list->setFixedSize(listWidth, listHeight);
    m_list->setFrameShape(QFrame::NoFrame);
    // The first and last rows are taller by the list's padding.
    m_list->setUniformItemSizes(false);
    m_list->setFont(Fonts::style(TextStyle::callout));
    m_list->setIconSize(QSize(checkPx, checkPx));
    m_list->setLayoutDirection(Qt::LeftToRight);
    m_list->setItemDelegate(new TrailingCheckDelegate(m_list));
    column->addWidget(m_list);
    m_field->setLayoutDirection(Qt::LeftToRight);
    popup->setLayoutDirection(Qt::LeftToRight);

    connect(m_field, &QLineEdit::textChanged, this, [this](const QString &text) {
        m_search = text;
        refreshList();
    });
    // Enter in the field means nothing; a row is chosen by a click or, in
    // the list, by Return.
    connect(m_list, &QListWidget::itemActivated, this,
            [this](QListWidgetItem *item) { choose(item->data(rowRole).toString()); });
    connect(m_list, &QListWidget::itemClicked, this,
            [this](QListWidgetItem *item) { choose(item->data(rowRole).toString()); });
    connect(this, &QToolButton::clicked, this, &ArenaModelPicker::clickedButton);

    ChatSession *s = m_session.get();
    connect(s, &ChatSession::modelIDChanged, this, [this] {
        refreshButton();
        if (isOpen())
            refreshList();
    });
    connect(s, &ChatSession::threadIdChanged, this, &ArenaModelPicker::refreshButton);
    connect(s, &ChatSession::statusChanged, this, &ArenaModelPicker::refreshButton);
    connect(&m_app, &AppModel::modelsChanged, this, [this] {
        if (isOpen())
            refreshList();
    });
    refreshButton();
}

ArenaModelPicker::~ArenaModelPicker() = default;

bool ArenaModelPicker::isOpen() const
{
    return m_popup && m_popup->isVisible();
}

void ArenaModelPicker::clickedButton()
{
    if (ArenaPicker::isLocked(*m_session))
        return;
    if (isOpen()) {
        m_popup->hide();
        return;
    }
    refreshList();
    m_popup->adjustSize();
    m_popup->move(mapToGlobal(QPoint(0, height())));
    m_popup->show();
    m_field->setFocus(Qt::PopupFocusReason);
    // Every opening refreshes the catalog; the list follows it.
    m_app.loadModels(false);
}

void ArenaModelPicker::choose(const QString &modelID)
{
    // A row chosen after the competitor became locked changes nothing.
    if (!ArenaPicker::isLocked(*m_session)) {
        m_session->setModelID(modelID);
        // The agent's compaction limit follows the chosen model.
        m_session->setAdvertisedContextWindow(m_app.catalogContextWindow(modelID));
    }
    if (m_popup)
        m_popup->hide();
    m_field->clear();
}

int ArenaModelPicker::nameLeft(const QSize &size) const
{
    // The style draws the label inside the frame, the name and the symbol
    // centred as one.
    QStyleOptionToolButton option;
    initStyleOption(&option);
    const int frame = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, this);
    option.rect = QRect(QPoint(0, 0), size).adjusted(frame, frame, -frame, -frame);
    return AppStyle::toolButtonTextLeft(option, option.icon.actualSize(option.iconSize));
}

void ArenaModelPicker::refreshButton()
{
    const bool locked = ArenaPicker::isLocked(*m_session);
    setText(shortModelName(m_session->modelID()));
    setIcon(Symbols::tintedIcon(locked ? QStringLiteral("lock.fill") : QStringLiteral("chevron.down"), symbolPx,
                                ColorRole::textTertiary));
    setToolTip(locked ? QStringLiteral("Model is locked once the race starts")
                      : QStringLiteral("Choose this side's model"));
    setProperty("locked", locked);
    setAccessibleName(QStringLiteral("Model: ") + text());
}

void ArenaModelPicker::refreshList()
{
    m_listed = ArenaPicker::filtered(m_app.models(), m_search);
    // The keyboard's row outlives the rebuild: its model where it is still
    // listed, else the row that now stands in its place.
    const QString keyboardRow = m_list->currentItem() ? m_list->currentItem()->data(rowRole).toString() : QString();
    const int keyboardIndex = m_list->currentRow();
    m_list->clear();
    const QString current = m_session->modelID();
    const QIcon check = Symbols::tintedIcon(QStringLiteral("checkmark"), checkPx, ColorRole::textPrimary);
    // Every row keeps the check's column, so the names are cut at one width.
    QPixmap none(checkPx, checkPx);
    none.fill(Qt::transparent);
    const QIcon blank(none);
    const int rowHeight = m_list->fontMetrics().height() + 2 * rowPaddingV;
    for (qsizetype i = 0; i < m_listed.size(); ++i) {
        const BrenvaldiumModel &model = m_listed[i];
        auto *item = new QListWidgetItem(ModelPickerLists::modelName(model), m_list);
        item->setData(rowRole, model.id);
        const int above = i == 0 ? listPaddingV : 0;
        const int below = i == m_listed.size() - 1 ? listPaddingV : rowGap;
        item->setSizeHint(QSize(listWidth, above + rowHeight + below));
        const bool isCurrent = model.id == current;
        item->setIcon(isCurrent ? check : blank);
        if (isCurrent)
            item->setData(Qt::AccessibleDescriptionRole, QStringLiteral("current"));
        if (!keyboardRow.isNull() && model.id == keyboardRow)
            m_list->setCurrentItem(item);
    }
    if (!keyboardRow.isNull() && !m_list->currentItem()) {
        const int row = ModelPickerLists::enabledRowNear(*m_list->model(), keyboardIndex);
        if (row >= 0)
            m_list->setCurrentRow(row);
    }
}

} // namespace quelvar
