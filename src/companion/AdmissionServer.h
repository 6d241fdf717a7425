#pragma once

#include <QTcpServer>

#include <functional>
#include <utility>

namespace quelvar {

// A TCP server that hands each accepted connection's descriptor to a
// function before any socket object is made for it, so refusing a
// connection costs no more than closing its descriptor.
class AdmissionServer final : public QTcpServer {
public:
    using Admit = std::function<void(qintptr descriptor)>;
    AdmissionServer(Admit admit, QObject *parent) : QTcpServer(parent), m_admit(std::move(admit)) {}

protected:
    void incomingConnection(qintptr descriptor) override { m_admit(descriptor); }

private:
    Admit m_admit;
};

} // namespace quelvar
