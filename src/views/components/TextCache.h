#pragma once

#include <QHash>
#include <QMutex>
#include <QString>

#include <list>
#include <optional>

namespace quelvar {

// A process-wide memory cache in front of costly text work: least recently
// used entries go first once either the entry count or the total cost passes
// its limit. Safe to use from any thread; two concurrent misses for one key
// both compute and the later insert wins.
template <typename Value>
class TextCache {
public:
    TextCache(int countLimit, qint64 costLimit) : m_countLimit(countLimit), m_costLimit(costLimit) {}

    std::optional<Value> object(const QString &key)
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_index.constFind(key);
        if (it == m_index.constEnd())
            return std::nullopt;
        m_order.splice(m_order.begin(), m_order, *it);
        return (*it)->value;
    }

    // Stores `value` under `key`. An entry that alone costs more than the
    // limit is not kept.
    void insert(const QString &key, Value value, qint64 cost)
    {
        QMutexLocker lock(&m_mutex);
        if (const auto it = m_index.find(key); it != m_index.end()) {
            m_totalCost -= (*it)->cost;
            m_order.erase(*it);
            m_index.erase(it);
        }
        if (cost > m_costLimit || m_countLimit <= 0)
            return;
        m_order.push_front(Node{key, std::move(value), cost});
        m_index.insert(key, m_order.begin());
        m_totalCost += cost;
        while (int(m_order.size()) > m_countLimit || m_totalCost > m_costLimit) {
            const Node &last = m_order.back();
            m_totalCost -= last.cost;
            m_index.remove(last.key);
            m_order.pop_back();
        }
    }

    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_order.clear();
        m_index.clear();
        m_totalCost = 0;
    }

    int count() const
    {
        QMutexLocker lock(&m_mutex);
        return int(m_order.size());
    }
    qint64 totalCost() const
    {
        QMutexLocker lock(&m_mutex);
        return m_totalCost;
    }
    int countLimit() const { return m_countLimit; }
    qint64 costLimit() const { return m_costLimit; }

private:
    struct Node {
        QString key;
        Value value;
        qint64 cost;
    };

    const int m_countLimit;
    const qint64 m_costLimit;
    mutable QMutex m_mutex;
    std::list<Node> m_order; // most recently used first
    QHash<QString, typename std::list<Node>::iterator> m_index;
    qint64 m_totalCost = 0;
};

} // namespace quelvar
