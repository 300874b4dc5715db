export * from "./bridge";
export * from "./methods";
export * from "./records";
export { NO_LINK_ERROR, type EventHandler, type Unsubscribe } from "./rpc";
export { selectBridge, createDetachedBridge } from "./select";
export { createHostBridge, type TorvikHost } from "./hostTransport";
export { createSocketBridge, parseBridgeFragment } from "./socketTransport";
