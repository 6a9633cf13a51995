export const productName = 'Corvelion';
export const version = '0.11.1';
