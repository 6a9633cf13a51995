import { mount } from 'svelte';
import DictationOverlay from './DictationOverlay.svelte';
import './dictation.css';

mount(DictationOverlay, { target: document.getElementById('overlay')! });
