// The injected script's entry. The shell runs the built script inside a function whose parameter
// `corvelBridgeAddresses` holds the addresses (src/shell/bridge.cpp).
import { installPageBridge, type BridgeAddresses } from './pageBridge';

declare const corvelBridgeAddresses: BridgeAddresses;

installPageBridge(window, corvelBridgeAddresses);
