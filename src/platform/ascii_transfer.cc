/*
 * Ties the transfer layer to services it borrows by reference and that must outlive it.
 */
#include "platform/ascii_transfer.h"

namespace kavro {

TransferLayer::TransferLayer(SerialLayer& serial, Clock& clock, FileSystem& files,
                             ExitChain* exits)
    : serial_(serial), clock_(clock), files_(files), exits_(exits) {}

TransferLayer::~TransferLayer() = default;

}  // namespace kavro
