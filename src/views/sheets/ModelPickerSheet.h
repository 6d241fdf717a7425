#pragma once

#include "core/ModelCatalog.h"
#include "views/sheets/Sheet.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QSet>
#include <QStyledItemDelegate>

class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace quelvar {

class AppModel;
class ChatSession;
class ThemedLabel;

// The picker's rows: section headers, the auto row and model rows.
class ModelPickerModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum class Kind { header, autoRow, modelRow };
    enum Role {
        KindRole = Qt::UserRole + 1,
        ModelIDRole,
        SelectedRole,
        BadgesRole, // the badge texts, in order
        PriceRole,  // the price lines; empty while unpriced
    };
    struct Item {
        Kind kind = Kind::header;
        QString header;
        BrenvaldiumModel model;
        bool selected = false;
    };

    ModelPickerModel(AppModel &app, QObject *parent = nullptr);

    void setItems(QList<Item> items);
    const QList<Item> &items() const { return m_items; }
    // The row listing the same thing as `item` (the auto row, or the same
    // model), or -1.
    int rowOf(const Item &item) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    AppModel &m_app;
    QList<Item> m_items;
};

// Paints the picker's rows; no widget per row.
class ModelPickerDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit ModelPickerDelegate(QObject *parent = nullptr);

    static constexpr int headerHeight = 30;
    static constexpr int autoRowHeight = 62;
    static constexpr int modelRowHeight = 70;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};

// The sheet in which the user picks a session's model from the catalog, or
// automatic routing (560 × 580). Each presentation starts with an empty
// search, the filter off and a catalog load.
class ModelPickerSheet : public Sheet {
    Q_OBJECT
public:
    enum class Content { loading, error, list, noResults };

    static constexpr int width = 560;
    static constexpr int height = 580;

    ModelPickerSheet(ChatSession &session, AppModel &app, QWidget *parent);

    // Shows the sheet. Showing it (also a host's open()) puts the focus in
    // the search field and starts a catalog load.
    void present();

    Content content() const { return m_content; }
    QLineEdit *searchField() const { return m_search; }
    QPushButton *verifiedButton() const { return m_verified; }
    QToolButton *refreshButton() const { return m_refresh; }
    QPushButton *retryButton() const { return m_retry; }
    QPushButton *doneButton() const { return m_done; }
    QListView *list() const { return m_list; }
    ModelPickerModel *model() const { return m_model; }
    QString noResultsText() const;
    QString errorText() const;
    // Rows by kind and text, for tests: headers give their text, the auto
    // row "Auto", model rows their id.
    QStringList rowTexts() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void rebuild();
    void activate(const QModelIndex &index);
    void scheduleVisiblePrices();
    void requestVisiblePrices();
    void refresh();

    QPointer<ChatSession> m_session;
    AppModel &m_app;
    Content m_content = Content::list;
    QLineEdit *m_search = nullptr;
    QPushButton *m_verified = nullptr;
    QToolButton *m_refresh = nullptr;
    QPushButton *m_done = nullptr;
    QStackedWidget *m_stack = nullptr;
    QWidget *m_loadingPage = nullptr;
    QWidget *m_errorPage = nullptr;
    ThemedLabel *m_errorText = nullptr;
    QPushButton *m_retry = nullptr;
    QWidget *m_noResultsPage = nullptr;
    ThemedLabel *m_noResults = nullptr;
    QListView *m_list = nullptr;
    ModelPickerModel *m_model = nullptr;
    QSet<QString> m_visibleIDs;
    bool m_pricesScheduled = false;
    bool m_shown = false;
};

} // namespace quelvar
