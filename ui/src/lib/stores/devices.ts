// The input devices as the core lists them and the one chosen for the next recording.
import { derived, writable } from 'svelte/store';
import { invoke } from '../../bridge';
import { loadInputDeviceId, selectedInputDeviceId } from './preferences';

export interface InputDevice {
  id: string;
  name: string;
  isDefault: boolean;
}

export const availableInputDevices = writable<InputDevice[]>([]);

export const selectedInputDevice = derived(
  [availableInputDevices, selectedInputDeviceId],
  ([devices, id]): InputDevice | null => {
    if (id !== null) return devices.find((device) => device.id === id) ?? null;
    return devices.find((device) => device.isDefault) ?? devices[0] ?? null;
  },
);

export async function loadInputDevices(): Promise<void> {
  try {
    const devices = await invoke<InputDevice[]>('get_audio_input_devices');
    availableInputDevices.set(devices);
    // A stored id is never replaced, also when that device is gone: it still goes to the next start.
    if (loadInputDeviceId() === null) {
      const preferred = devices.find((device) => device.isDefault);
      if (preferred) selectedInputDeviceId.set(preferred.id);
    }
  } catch (error) {
    console.error('Failed to load audio input devices:', error);
    availableInputDevices.set([{ id: 'default', name: 'Default Microphone', isDefault: true }]);
  }
}

export function selectInputDevice(id: string): void {
  selectedInputDeviceId.set(id);
}
