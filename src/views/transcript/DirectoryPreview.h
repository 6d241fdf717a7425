#pragma once

#include <QCoroTask>
#include <QList>
#include <QUrl>
#include <QWidget>

#include <functional>

class QListView;
class QModelIndex;
class QStackedLayout;
class QStandardItemModel;

namespace quelvar {

// A folder's direct contents, folders first, as rows that open the item:
// read once, off the GUI thread, without hidden items. Rows are painted as
// they come into view.
class DirectoryPreview : public QWidget {
    Q_OBJECT
public:
    struct DirectoryItem {
        QUrl url;
        bool isDirectory = false;
        bool operator==(const DirectoryItem &) const = default;
    };

    DirectoryPreview(const QUrl &directoryURL, std::function<void(const QUrl &)> onOpen, QWidget *parent = nullptr);

    // The listing (blocking): folders first, then by name as people sort
    // names (case ignored, digits by value), stable; hidden items left out;
    // empty when the folder cannot be listed.
    static QList<DirectoryItem> list(const QString &folder);

    bool isLoaded() const { return m_loaded; }
    const QList<DirectoryItem> &items() const { return m_items; }
    QListView *listView() const { return m_list; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QCoro::Task<> load();
    void present(QList<DirectoryItem> items);
    void open(const QModelIndex &index);

    QUrl m_directoryURL;
    std::function<void(const QUrl &)> m_onOpen;
    QList<DirectoryItem> m_items;
    bool m_loaded = false;
    QStackedLayout *m_stack;
    QListView *m_list;
    QStandardItemModel *m_model;
    QWidget *m_empty;
};

} // namespace quelvar
